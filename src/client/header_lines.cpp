#include "client/header_lines.hpp"

#include <string>
#include <utility>

#include "text/ascii.hpp"

namespace tollmark::client::detail {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

HeaderLines::Line HeaderLines::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    fields_.clear();
    return Line::Status;
  }
  std::string_view content = line;
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.remove_suffix(1);
  if (content.empty()) return Line::End;
  if ((content.front() == ' ' || content.front() == '\t') && !fields_.empty()) {
    auto& last = fields_.back().value;
    last += ' ';
    last += trim_ows(content);
    return Line::Field;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos || colon == 0) return Line::Field;
  std::string name(trim_ows(content.substr(0, colon)));
  for (auto& c : name) c = text::to_lower_ascii(c);
  fields_.push_back({std::move(name), std::string(trim_ows(content.substr(colon + 1)))});
  return Line::Field;
}

http::HeaderList HeaderLines::take() {
  http::HeaderList out = std::move(fields_);
  fields_.clear();
  return out;
}

}  // namespace tollmark::client::detail
