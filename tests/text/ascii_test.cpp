/*
 * Checks the byte-level text helpers for header-like text and URLs: case folding, prefix and
 * scheme tests, trimming, and the byte classes for tokens and values. Each test passes literals
 * straight to its helpers and shares no state with the others. Many inputs sit just outside a
 * class, where a range that is one byte too wide would show.
 */
#include "text/ascii.hpp"

#include <gtest/gtest.h>

namespace tollmark::text {
namespace {

TEST(Ascii, LowerAndPrefixesAndSchemes) {
  // The bytes @, [, backtick and { border A-Z and a-z, so they must come through unchanged, as
  // must the two bytes C3 89.
  EXPECT_EQ(lower_ascii("X-RateLimit-Remaining \xC3\x89Z@[`{"), "x-ratelimit-remaining \xC3\x89z@[`{");
  EXPECT_EQ(to_lower_ascii('@'), '@');
  EXPECT_EQ(to_lower_ascii('['), '[');
  struct Case {
    const char* name;
    std::string_view s;
    std::string_view prefix;
    bool starts;
  };
  const Case cases[] = {
      {"same case", "Bearer sk", "Bearer ", true},
      {"other case", "BEARER sk", "bearer ", true},
      {"empty prefix", "x", "", true},
      {"shorter than prefix", "Bear", "Bearer", false},
      {"differs", "Basic x", "Bearer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(istarts_with_ascii(c.s, c.prefix), c.starts);
  }
  EXPECT_TRUE(has_scheme("https://api.example/v1", "https"));
  EXPECT_TRUE(has_scheme("HTTPS://x", "https"));
  // The colon is what ends a scheme; slashes are not needed. A bare "https" below has no colon and
  // so fails.
  EXPECT_TRUE(has_scheme("http:x", "http"));
  EXPECT_FALSE(has_scheme("http://x", "https"));
  EXPECT_FALSE(has_scheme("https", "https"));
  EXPECT_FALSE(has_scheme("httpsx://x", "https"));
  EXPECT_FALSE(has_scheme("", "https"));
}

TEST(Ascii, TrimOws) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""}, {" \t ", ""}, {"a", "a"}, {" \ta b\t ", "a b"}, {"\r\na\r\n", "\r\na\r\n"}, {"\va\f", "\va\f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.in << '"');
    // Space and tab are trimmed at both ends and kept inside; CR, LF, VT and FF stay, which an
    // isspace-based trim would remove.
    EXPECT_EQ(trim_ows(c.in), c.out);
  }
}

TEST(Ascii, HttpToken) {
  EXPECT_TRUE(is_token("GET"));
  EXPECT_TRUE(is_token("x-request-id"));
  EXPECT_TRUE(is_token("!#$%&'*+-.^_`|~09azAZ"));
  EXPECT_FALSE(is_token(""));
  for (char c : std::string_view("\"(),/:;<=>?@[\\]{} \t\x7f\x80", 21)) {
    SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(c)));
    EXPECT_FALSE(is_tchar(c));
    EXPECT_FALSE(is_token(std::string("a") + c));
  }
  // The explicit length 2 keeps the NUL in the view; without it the literal would end at "a" and
  // pass.
  EXPECT_FALSE(is_token(std::string_view("a\0", 2)));
  int tchars = 0;
  for (int c = 0; c < 256; ++c) tchars += is_tchar(static_cast<char>(c)) ? 1 : 0;
  // 77 of the 256 byte values pass: letters, digits and the 15 symbols accepted above. The count
  // catches an extra byte that no single case names.
  EXPECT_EQ(tchars, 26 + 26 + 10 + 15);
}

TEST(Ascii, CaseInsensitiveEqualityFoldsBothSides) {
  EXPECT_TRUE(iequals_ascii("Bearer", "bEARER"));
  EXPECT_TRUE(iequals_ascii("", ""));
  EXPECT_FALSE(iequals_ascii("true", "true "));
  EXPECT_FALSE(iequals_ascii("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
  EXPECT_FALSE(iequals_ascii("[", "{"));                 // 0x5B vs 0x7B: not letters
}

TEST(Ascii, VisibleBytes) {
  EXPECT_TRUE(visible_ascii(""));
  EXPECT_TRUE(visible_ascii("Bearer sk-1\t~ "));
  EXPECT_FALSE(visible_ascii("a\x7f"));
  EXPECT_FALSE(visible_ascii("a\r\n"));
  EXPECT_FALSE(visible_ascii("caf\xc3\xa9"));
}

TEST(Ascii, FieldValueBytes) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"visible and tab", "req-1\t~ x", true},
      {"obs-text", "caf\xc3\xa9\xff", true},
      {"bare CR", "a\rSet-Cookie: x", false},
      {"LF", "a\nb", false},
      {"NUL", std::string_view("a\0b", 3), false},
      {"DEL", "a\x7f", false},
      {"other control", "\x1b[31m", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes from 0x80 up pass here, though visible_ascii rejects them; CR, LF, NUL and DEL fail in
    // both.
    EXPECT_EQ(field_value_bytes(c.bytes), c.ok);
  }
}

}  // namespace
}  // namespace tollmark::text
