#pragma once
// Floats as the shortest decimal text that reads back as the same value.

#include <string>

namespace tollmark::text {

// A finite float as its shortest round-trip digits, "-" first when the sign bit is set (-0.0
// included). With the value written 0.DIGITS × 10^kk: decimal notation with ".0" after an
// integral value when min_kk < kk <= max_kk (0.7, 100.0, 0.0001), exponent notation elsewhere
// (1e16, 1.5e-7, 1.234e20). Not for infinities or not-a-number.
void append_finite_float(std::string& out, double d, int max_kk, int min_kk);
void append_finite_float(std::string& out, float f, int max_kk, int min_kk);

// A float written out in full, never with an exponent (1e20 as 100000000000000000000.0, 1e-7
// as 0.0000001), ".0" when integral; "NaN", "inf" and "-inf" for the non-finite values.
void append_plain_float(std::string& out, double d);
std::string plain_float(double d);

}  // namespace tollmark::text
