/*
 * Checks how floating-point values become decimal text, both in the form that never uses an
 * exponent and in the form that switches to one outside given bounds. Tables pin the exact text
 * for chosen values, and a random run then shows that the plain form loses nothing when it is
 * parsed again.
 */
#include "text/float.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tollmark::text {
namespace {

TEST(Float, PlainNeverHasAnExponent) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {100.0, "100.0"},
      {1e20, "100000000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {1e-7, "0.0000001"},
      {123456.789, "123456.789"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_float(c.value), c.text);
  }
  // The smallest subnormal needs 324 decimals: 323 zeros and then the 5.
  const std::string tiny = plain_float(5e-324);
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  // The largest double has 309 integer digits: its 17 significant ones and 292 zeros as filler.
  const std::string huge = plain_float(std::numeric_limits<double>::max());
  EXPECT_EQ(huge, "17976931348623157" + std::string(292, '0') + ".0");
}

TEST(Float, NotationByDecimalExponent) {
  struct Case {
    double value;
    int max_kk;
    int min_kk;
    std::string text;
  };
  // The bounds a JSON writer uses for 64-bit floats: decimal from 1e-5 up to below 1e16.
  const std::vector<Case> cases = {
      {1e15, 16, -5, "1000000000000000.0"},
      {1e16, 16, -5, "1e16"},
      {1.234e20, 16, -5, "1.234e20"},
      {1e-5, 16, -5, "0.00001"},
      {1.5e-7, 16, -5, "1.5e-7"},
      {-2.5e-9, 16, -5, "-2.5e-9"},
      {0.7, 16, -5, "0.7"},
      {-0.0, 16, -5, "-0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    // max_kk limits the digits before the point: 1e15 has 16 and stays decimal, 1e16 has 17 and
    // gets an exponent.
    append_finite_float(out, c.value, c.max_kk, c.min_kk);
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  // Widened to double first, this value would print as 0.10000000149011612.
  append_finite_float(out, 0.1f, 13, -6);  // the float's own shortest digits, not the double's
  EXPECT_EQ(out, "0.1");
  out.clear();
  // 1e13 has 14 digits before the point, one more than the 13 allowed.
  append_finite_float(out, 1e13f, 13, -6);
  EXPECT_EQ(out, "1e13");
}

TEST(Float, PlainReadsBackAsTheSameValue) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach subnormals and extreme exponents, which a uniform range of values
    // would hardly touch.
    const double d = std::bit_cast<double>(bits(rng));
    if (!std::isfinite(d)) continue;
    const std::string s = plain_float(d);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    // Comparing bits rather than values also tells -0.0 from 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::strtod(s.c_str(), nullptr)), std::bit_cast<std::uint64_t>(d)) << s;
  }
}

}  // namespace
}  // namespace tollmark::text
