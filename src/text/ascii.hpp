#pragma once
// ASCII byte classes and case folding.

#include <string_view>

namespace tollmark::text {

constexpr char to_lower_ascii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Same length and equal bytes after folding A-Z onto a-z on both sides.
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// Every byte is a TAB (0x09) or lies in 0x20 to 0x7E.
bool visible_ascii(std::string_view s) noexcept;

// Every byte may stand in an HTTP field value as sent: TAB, 0x20 to 0x7E, or 0x80 to 0xFF
// (no control byte: no CR, LF, NUL or DEL).
bool field_value_bytes(std::string_view s) noexcept;

}  // namespace tollmark::text
