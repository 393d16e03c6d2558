/*
 * Checks the UTF-8 helpers that measure one sequence, validate a whole string and replace
 * ill-formed parts with U+FFFD. Tables cover the limits of each lead byte by hand. The last test
 * then runs the replacing and validating functions against ICU over a full set of short strings,
 * so the two must agree with ICU and with each other.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

namespace tollmark::text {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, SequenceLength) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t length;
  };
  // The length is that of the first sequence alone, and 0 stands for empty and ill-formed input
  // alike. The second byte decides many cases: E0 9F BF would be U+07FF, which fits in two bytes,
  // and ED A0 80 would be the surrogate U+D800, while ED 9F BF is U+D7FF and fine.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ascii", "a\xC3\xA9", 1},
      {"nul", std::string(1, '\0'), 1},
      {"two bytes", "\xC3\xA9z", 2},
      {"three bytes", "\xE2\x82\xAC", 3},
      {"four bytes", "\xF0\x9F\x98\x80", 4},
      {"largest code point", "\xF4\x8F\xBF\xBF", 4},
      {"stray continuation", "\x80", 0},
      {"overlong two", "\xC0\xAF", 0},
      {"overlong two C1", "\xC1\xBF", 0},
      {"overlong three", "\xE0\x9F\xBF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"last before surrogates", "\xED\x9F\xBF", 3},
      {"overlong four", "\xF0\x8F\xBF\xBF", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0},
      {"cut short", "\xE2\x82", 0},
      {"bad second byte", "\xC3(", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_sequence_length(c.bytes), c.length);
  }
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(utf8_valid(""));
  EXPECT_TRUE(utf8_valid("plain ascii"));
  EXPECT_TRUE(utf8_valid("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(utf8_valid("caf\xC3"));
  EXPECT_FALSE(utf8_valid("\xED\xB0\x80"));
  EXPECT_FALSE(utf8_valid("ok\xFF"));
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // A cut-off sequence that could still have been completed gives one U+FFFD, and a byte that
  // cannot continue starts a new part. So E2 82 before z gives one, but ED A0 80 gives three,
  // since A0 may not follow ED. In the mixed case F1 80 80, E1 80 and C2 give one each.
  const std::vector<Case> cases = {
      {"valid unchanged", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"empty", "", ""},
      // The standard example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"mixed", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       std::string("a") + R + R + R + "b" + R + "c" + R + R + "d"},
      {"truncated four at end", "x\xF0\x9F\x98", std::string("x") + R},
      {"truncated three then ascii", "\xE2\x82z", std::string(R) + "z"},
      {"surrogate is three subparts", "\xED\xA0\x80", std::string(R) + R + R},
      {"overlong is two subparts", "\xC0\xAF", std::string(R) + R},
      {"E0 with low second byte", "\xE0\x80\x80", std::string(R) + R + R},
      {"F4 above range", "\xF4\x90\x80\x80", std::string(R) + R + R + R},
      {"lone FF between", "a\xFF" "b", std::string("a") + R + "b"},
      {"lead then lead", "\xC3\xC3\xA9", std::string(R) + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_lossy(c.bytes), c.expected);
  }
  std::string out = "kept:";
  append_utf8_lossy(out, "\x80z");
  EXPECT_EQ(out, std::string("kept:") + R + "z");
}

// ICU's substituting conversion replaces maximal subparts too: compare with it over every
// string of up to four bytes drawn from the bytes at the edges of the UTF-8 ranges.
std::string icu_lossy(const std::string& s) {
  // UTF-8 never yields more UTF-16 units than it has bytes, so this buffer cannot be too small.
  std::vector<UChar> utf16(s.size() * 2 + 4);
  int32_t len16 = 0;
  int32_t subs = 0;
  UErrorCode ec = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, &subs, &ec);
  EXPECT_TRUE(U_SUCCESS(ec));
  // One UTF-16 unit takes at most three bytes in UTF-8; the resize at the end cuts the string to
  // the length ICU reports.
  std::string out(static_cast<std::size_t>(len16) * 3 + 4, '\0');
  int32_t len8 = 0;
  // ec is passed on without a reset, and ICU functions do nothing when it already holds a failure.
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len8, utf16.data(), len16, &ec);
  EXPECT_TRUE(U_SUCCESS(ec));
  out.resize(static_cast<std::size_t>(len8));
  return out;
}

TEST(Utf8, LossyAgreesWithIcuOnEdgeBytes) {
  const unsigned char edges[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  const std::size_t n = sizeof edges;
  std::size_t mismatches = 0;
  std::string s;
  for (std::size_t len = 1; len <= 4; ++len) {
    std::size_t total = 1;
    // With 24 edge bytes there are 24, 576, 13824 and 331776 strings of lengths 1 to 4.
    for (std::size_t k = 0; k < len; ++k) total *= n;
    for (std::size_t index = 0; index < total; ++index) {
      s.clear();
      // The index is read as a base-24 number, lowest digit first: for length 2, index 26 gives
      // digits 2 and 1, so bytes 80 7F.
      for (std::size_t k = 0, rest = index; k < len; ++k, rest /= n) s.push_back(static_cast<char>(edges[rest % n]));
      const std::string expected = icu_lossy(s);
      // ICU's output is well-formed, so it equals the input exactly when the input was valid; that
      // gives the expected answer for utf8_valid too.
      if (utf8_lossy(s) != expected || utf8_valid(s) != (expected == s)) {
        // At most five failures are printed, but all are counted for the check at the end.
        if (++mismatches <= 5) ADD_FAILURE() << "differs for bytes of length " << len << " index " << index;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace tollmark::text
