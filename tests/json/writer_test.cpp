/*
 * Compares the writer's output byte by byte for doubles, 32-bit floats, strings and nested values.
 * The number and string functions write into a string supplied by the caller, while write returns
 * the text of a whole value. Numbers use the fewest digits that read back as the same value.
 */
#include "json/writer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tollmark::json {
namespace {

// Decimal notation covers 0.00001 up to below 1e16; 0.000001 and 1e16 already take an exponent.
// Whole numbers in decimal notation keep ".0", so they read back as Float, and infinities and NaN
// become null because JSON has no text for them.
TEST(WriterTest, DoublesAreShortestRoundTripWithDecimalNotationInTheUsualRange) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {-12.25, "-12.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    write_f64(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

// The switch to exponents differs from doubles: 0.000001 and 1e12 are still decimal, 1e-7 and 1e13
// are not.
TEST(WriterTest, FloatsAreShortestTextOfThe32BitValue) {
  struct Case {
    // Must not be widened to double before formatting: 0.7f would then come out as
    // 0.699999988079071. The literal itself is rounded first, so 16777217 arrives as 16777216, the
    // nearest float.
    float value;
    const char* want;
  } cases[] = {
      {0.7f, "0.7"},
      {0.123456789f, "0.12345679"},
      {1.0f, "1.0"},
      {2.0f, "2.0"},
      {16777217.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    write_f32(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriterTest, StringsEscapeQuotesBackslashesAndControlCharactersOnly) {
  struct Case {
    const char* name;
    // A std::string with an explicit length, where needed, carries a leading NUL that a C string
    // would end at. In the long row the quote is byte 15, the last of the first block, and the
    // newline is byte 32, the first of the third.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "hello", R"("hello")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"solidus, DEL and UTF-8 as they are", "/\x7f\xc3\xa9\xf0\x9f\x98\x80", "\"/\x7f\xc3\xa9\xf0\x9f\x98\x80\""},
      // Long enough for the 16-byte scan, with escapes on both sides of a block edge.
      {"long", "0123456789abcde\"0123456789abcdef\n", R"("0123456789abcde\"0123456789abcdef\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(WriterTest, IntegersAndNestedValues) {
  // The smallest 64-bit integer is built by subtraction because 9223372036854775808 does not fit
  // the signed type before the minus is applied.
  Value v = Value::object({{"u", std::uint64_t{18446744073709551615u}},
                           {"i", std::int64_t{-9223372036854775807 - 1}},
                           {"list", Value::array({true, false, nullptr, 0.5, "s"})}});
  EXPECT_EQ(write(v), R"({"i":-9223372036854775808,"list":[true,false,null,0.5,"s"],"u":18446744073709551615})");
}

}  // namespace
}  // namespace tollmark::json
