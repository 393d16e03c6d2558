#pragma once
// A header as it travels: lower-case name, raw value bytes. Plain data, usable by every module.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollmark::text {

struct Header {
  std::string name;   // lower-case
  std::string value;  // raw bytes as received, not necessarily visible ASCII
};

using HeaderList = std::vector<Header>;  // in arrival order; a name may repeat

// The first value of a header, by lower-case name.
inline std::optional<std::string_view> first_value(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return std::string_view(h.value);
  return std::nullopt;
}

}  // namespace tollmark::text
