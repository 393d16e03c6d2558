/*
 * Gathers an answer's header lines into a field list, fed one line at a time. A status line
 * empties the list, so after several heads in a row only the last one's fields remain for take().
 */
#include "client/header_lines.hpp"

#include <string>
#include <utility>

#include "text/ascii.hpp"

namespace tollmark::client::detail {

namespace {

// `s` without optional white space at either end, nor CR or LF mixed into it at the end.
std::string_view trim_field(std::string_view s) {
  // Dropping a line break can expose more blanks: "a \r\n" loses LF, then CR, then the space.
  for (;;) {
    s = text::trim_ows(s);
    if (s.empty() || (s.back() != '\r' && s.back() != '\n')) return s;
    s.remove_suffix(1);
  }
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
  // A folded line needs a field to extend; as the first line it is parsed like any other.
  if ((content.front() == ' ' || content.front() == '\t') && !fields_.empty()) {
    auto& last = fields_.back().value;
    last += ' ';
    last += trim_field(content);
    return Line::Field;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos || colon == 0) return Line::Field;
  std::string name(trim_field(content.substr(0, colon)));
  for (auto& c : name) c = text::to_lower_ascii(c);
  fields_.push_back({std::move(name), std::string(trim_field(content.substr(colon + 1)))});
  return Line::Field;
}

text::HeaderList HeaderLines::take() {
  text::HeaderList out = std::move(fields_);
  // A moved-from list is not guaranteed to be empty.
  fields_.clear();
  return out;
}

}  // namespace tollmark::client::detail
