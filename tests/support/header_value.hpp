#pragma once
// A header's value as an owned string, for comparisons in tests.

#include <optional>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace tollmark::test {

// The first value of `name` in `headers`, or nullopt.
inline std::optional<std::string> header_value(const http::HeaderList& headers, std::string_view name) {
  auto v = http::first_value(headers, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace tollmark::test
