/*
 * Compares and classifies text byte by byte with fixed ASCII ranges, so the locale has no
 * influence. The scheme test relies on the prefix test, which relies on iequals_ascii; no function
 * here needs state or a particular call order.
 */
#include "text/ascii.hpp"

namespace tollmark::text {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

bool istarts_with_ascii(std::string_view s, std::string_view prefix) noexcept {
  // An empty prefix matches any text, the empty one included.
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool has_scheme(std::string_view url, std::string_view scheme) noexcept {
  // The strict size comparison guarantees that the byte after the scheme exists before it is read;
  // "https" without a colon is refused.
  return url.size() > scheme.size() && url[scheme.size()] == ':' && istarts_with_ascii(url, scheme);
}

bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
  return true;
}

bool visible_ascii(std::string_view s) noexcept {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool field_value_bytes(std::string_view s) noexcept {
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail
    // the 0x20 test.
    auto c = static_cast<unsigned char>(ch);
    if (c != 0x09 && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

}  // namespace tollmark::text
