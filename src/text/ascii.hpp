#pragma once
// ASCII byte classes and case folding.

#include <string>
#include <string_view>

namespace tollmark::text {

// Branch-free, so that loops over whole texts vectorise.
constexpr char to_lower_ascii(char c) noexcept {
  return static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26u) << 5));
}

// `s` with A-Z folded onto a-z; every other byte as it is.
std::string lower_ascii(std::string_view s);

// True when `s` begins with `prefix`, A-Z and a-z counted equal.
bool istarts_with_ascii(std::string_view s, std::string_view prefix) noexcept;

// True when `url` begins with `scheme` and a colon, the scheme's letters in either case:
// has_scheme("HTTPS://x", "https").
bool has_scheme(std::string_view url, std::string_view scheme) noexcept;

// `s` without the optional white space (SP and TAB) at either end.
constexpr std::string_view trim_ows(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An HTTP token character: a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool is_tchar(char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
  }
}

// An HTTP token (a method or a field name): one or more token characters.
bool is_token(std::string_view s) noexcept;

// Same length and equal bytes after folding A-Z onto a-z on both sides.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// Every byte is a TAB (0x09) or lies in 0x20 to 0x7E.
bool visible_ascii(std::string_view s) noexcept;

// Every byte may stand in an HTTP field value as sent: TAB, 0x20 to 0x7E, or 0x80 to 0xFF
// (no control byte: no CR, LF, NUL or DEL).
bool field_value_bytes(std::string_view s) noexcept;

}  // namespace tollmark::text
