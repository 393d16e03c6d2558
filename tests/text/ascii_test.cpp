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

}  // namespace
}  // namespace tollmark::text
