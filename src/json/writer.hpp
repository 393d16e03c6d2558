#pragma once
// Compact JSON writing: no whitespace between tokens, object keys in ascending byte order.
//
// Strings escape the double quote, the backslash and the control characters below 0x20 (\b, \t,
// \n, \f, \r where those exist, otherwise \u00 and two lower-case hex digits); every other byte,
// non-ASCII, the solidus and 0x7F included, is written as it is.
//
// Floats are written as the shortest decimal text that reads back as the same float, with ".0"
// after an integral value: 0.7, 100.0, -0.0; decimal notation for values from 1e-5 up to below
// 1e16 (32-bit: from 1e-6 up to below 1e13), exponent notation beyond (1e16, 1.5e-7, 1.234e20).
// Infinite and not-a-number values are written as null.

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tollmark::json {

// The compact text of `v`.
std::string write(const Value& v);

// Appending forms, for writers of larger documents.
void write_to(std::string& out, const Value& v);
void write_string(std::string& out, std::string_view text);  // quoted and escaped
void write_f64(std::string& out, double d);
void write_f32(std::string& out, float f);
void write_u64(std::string& out, std::uint64_t u);
void write_i64(std::string& out, std::int64_t i);

}  // namespace tollmark::json
