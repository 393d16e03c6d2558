#include "text/ascii.hpp"

#include <gtest/gtest.h>

namespace tollmark::text {
namespace {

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
    EXPECT_EQ(field_value_bytes(c.bytes), c.ok);
  }
}

}  // namespace
}  // namespace tollmark::text
