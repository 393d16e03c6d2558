/*
 * Feeds JSON text to parse and checks both outcomes: message, path, line and column for refused
 * text, and kinds, strings and key order for accepted text. Accepted numbers and objects are
 * compared through write, so a change in the writer's format fails tests here too. The tests share
 * no state, and each one checks that a value came back before reading it.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace tollmark::json {
namespace {

TEST(ReaderTest, RefusesMalformedTextWithMessageAndPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    // Both count from 1, and columns count bytes, not characters. At end of input the column is
    // the number of bytes read on that line, so empty text gives 0 and three blanks give 3.
    std::size_t line, column;
    // Names the element being read when the error came up. "[,1]" fails inside element 0 and gives
    // "[0]", while "[1,]" fails in the list itself and gives an empty path.
    std::string path = "";
  } cases[] = {
      {"empty", "", "EOF while parsing a value", 1, 0},
      {"blank", "   ", "EOF while parsing a value", 1, 3},
      {"stray byte", "x", "expected value", 1, 1},
      {"trailing comma in list", "[1,]", "trailing comma", 1, 4},
      {"trailing comma in object", R"({"a":1,})", "trailing comma", 1, 8},
      {"missing colon", R"({"a" 1})", "expected `:`", 1, 6},
      {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"missing comma in list", "[1 2]", "expected `,` or `]`", 1, 4},
      {"key not a string", "{1:2}", "key must be a string", 1, 2},
      {"leading comma", "[,1]", "expected value", 1, 2, "[0]"},
      {"unknown escape", R"("a\qb")", "invalid escape", 1, 4},
      {"bad hex escape", R"("\u12g4")", "invalid escape", 1, 7},
      {"lone trailing surrogate", R"("\udc00")", "lone leading surrogate in hex escape", 1, 7},
      {"leading surrogate alone", R"("\ud800")", "unexpected end of hex escape", 1, 8},
      {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"ill-formed UTF-8", "\"\xff\"", "invalid unicode code point", 1, 3},
      {"ill-formed UTF-8 past a 16-byte block", "\"0123456789abcdefg\xe2\x82\"", "invalid unicode code point", 1, 21},
      {"control character past a 16-byte block", "\"0123456789abcdefg\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 19},
      {"leading zero", "01", "invalid number", 1, 2},
      {"minus alone", "-", "EOF while parsing a value", 1, 1},
      {"minus letter", "-a", "invalid number", 1, 2},
      {"dot without digits", "[1.]", "invalid number", 1, 4, "[0]"},
      {"exponent without digits", "[1e]", "invalid number", 1, 4, "[0]"},
      {"too large", "1e999", "number out of range", 1, 5},
      {"broken literal", "trux", "expected ident", 1, 4},
      {"cut literal", "tru", "EOF while parsing a value", 1, 3},
      {"open object", R"({"a":1)", "EOF while parsing an object", 1, 6},
      {"open list", "[1", "EOF while parsing a list", 1, 2},
      {"open string", R"("abc)", "EOF while parsing a string", 1, 4},
      {"lines counted", "{\n  \"a\": [1,\n  ]\n}", "trailing comma", 3, 3, "a"},
      {"path into nested values", R"({"a":[1,{"b":x}]})", "expected value", 1, 14, "a[1].b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    // The checks below read error(), which has meaning only after a refusal. ASSERT leaves the
    // whole test, so rows after an accepted text are not tried.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().malformed());
    EXPECT_EQ(r.error().status(), 400);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().path, c.path);
    EXPECT_EQ(r.error().line, c.line);
    EXPECT_EQ(r.error().column, c.column);
  }
}

TEST(ReaderTest, DetailJoinsPathMessageAndPosition) {
  auto r = parse(R"({"a":[1,{"b":x}]})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail(), "a[1].b: expected value at line 1 column 14");
  // With an empty path, detail() drops the path together with its colon.
  auto top = parse("");
  EXPECT_EQ(top.error().detail(), "EOF while parsing a value at line 1 column 0");
}

// The limit counts open containers: 127 pass, and the 128th opening bracket is refused at its own
// column, before any closing bracket is read.
TEST(ReaderTest, NestingStopsAt128Levels) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto r = parse(nested(128));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().column, 128u);
  EXPECT_TRUE(r.error().malformed());

  // These objects are never closed, so the limit has to trip on the 128th brace; reading on to the
  // end would give an EOF message instead.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += R"({"k":)";
  EXPECT_EQ(parse(objects).error().message, "recursion limit exceeded");
}

// Integers stay exact while they fit: Unsigned up to 2^64-1, Signed down to -2^63. One step beyond
// either bound becomes Float and loses digits. A fraction or exponent forces Float even for a
// whole number, so 1e2 is written as 100.0, and -0 is Float because an integer cannot keep the
// sign. Too small a number becomes 0.0, whereas 1e999 is refused.
TEST(ReaderTest, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value::Kind kind;
    const char* written;
  } cases[] = {
      {"0", Value::Kind::Unsigned, "0"},
      {"18446744073709551615", Value::Kind::Unsigned, "18446744073709551615"},
      {"18446744073709551616", Value::Kind::Float, "1.8446744073709552e19"},
      {"-1", Value::Kind::Signed, "-1"},
      {"-9223372036854775808", Value::Kind::Signed, "-9223372036854775808"},
      {"-9223372036854775809", Value::Kind::Float, "-9.223372036854776e18"},
      {"-0", Value::Kind::Float, "-0.0"},
      {"1.50", Value::Kind::Float, "1.5"},
      {"1e2", Value::Kind::Float, "100.0"},
      {"1E+2", Value::Kind::Float, "100.0"},
      {"25e-1", Value::Kind::Float, "2.5"},
      {"1e-400", Value::Kind::Float, "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind(), c.kind);
    EXPECT_EQ(write(*r), c.written);
  }
}

TEST(ReaderTest, StringsDecodeEscapesAndKeepUtf8) {
  // A raw literal, so the backslash sequences reach parse undecoded by C++.
  auto r = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "h\u00e9llo w\u00f6rld, a longer string past sixteen bytes"])");
  ASSERT_TRUE(r.has_value());
  const auto& a = r->as_array();
  EXPECT_EQ(a[0].as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(a[2].as_string(), "h\xc3\xa9llo w\xc3\xb6rld, a longer string past sixteen bytes");
  auto raw = parse("\"caf\xc3\xa9 \xe2\x86\x92 ok\"");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->as_string(), "caf\xc3\xa9 \xe2\x86\x92 ok");
}

TEST(ReaderTest, ObjectsSortKeysKeepTheLastRepeatAndIgnoreTrailingBytes) {
  // Parsing stops after the first complete value, so what follows it is not looked at. The
  // repeated "b" takes the later value even though its type differs.
  auto r = parse(R"( {"b":1,"a":{"y":2,"x":3},"b":[]} trailing garbage)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(write(*r), R"({"a":{"x":3,"y":2},"b":[]})");

  // Small and large objects are sorted apart; both keep the last of a repeated key.
  for (int n : {6, 16, 17, 40}) {
    SCOPED_TRACE(n);
    std::string text = "{", want = "{";
    // Keys go in descending, so the sort has work to do. Starting at 100 keeps each key at three
    // digits, which makes text order the same as numeric order.
    for (int i = n - 1; i >= 0; --i) text += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
    // Repeats the two smallest keys at the end: the text has n + 2 members but only n distinct
    // keys.
    text += R"("k100":"last","k101":"later"})";
    for (int i = 0; i < n; ++i) {
      want += "\"k" + std::to_string(100 + i) + "\":";
      // Only k100 and k101 were repeated, so only they expect strings; with n = 6, k102 to k105
      // keep 2 to 5.
      want += i == 0 ? "\"last\"" : i == 1 ? "\"later\"" : std::to_string(i);
      want += i + 1 < n ? "," : "}";
    }
    auto big = parse(text);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(write(*big), want);
  }
}

}  // namespace
}  // namespace tollmark::json
