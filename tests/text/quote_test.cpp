#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark::text {
namespace {

struct QuoteCase {
  const char* name;
  std::string text;
  std::string quoted;
};

TEST(Quote, DebugForm) {
  const std::vector<QuoteCase> cases = {
      {"empty", "", R"("")"},
      {"plain", "server.bind must not be empty", R"("server.bind must not be empty")"},
      {"quote and backslash", R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"line breaks and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other C0 and DEL", std::string("nul\0esc\x1b del\x7f", 13), R"("nul\u{0}esc\u{1b} del\u{7f}")"},
      {"C1 first and last", "\xC2\x80|\xC2\x9F", R"("\u{80}|\u{9f}")"},
      {"no-break space kept", "\xC2\xA0", "\"\xC2\xA0\""},
      {"non-ASCII kept", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80\""},
      {"ill-formed bytes kept", "a\xFF\xC2z\x80", "\"a\xFF\xC2z\x80\""},
      {"cut-short C1 at the end", "x\xC2", "\"x\xC2\""},
      {"single quote not escaped", "it's", R"("it's")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quote(c.text), c.quoted);
  }
  std::string out = "with key ";
  // The append form adds after the text already in the string and leaves that text as it was.
  append_debug_quoted(out, "k\"");
  EXPECT_EQ(out, R"(with key "k\"")");
}

TEST(Quote, JsonString) {
  const std::vector<QuoteCase> cases = {
      {"empty", "", R"("")"},
      {"named escapes", "\"\\\b\t\n\f\r", R"("\"\\\b\t\n\f\r")"},
      {"other controls as \\u00xx", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"solidus, DEL and non-ASCII as they are", "a/b\x7f\xC3\xA9\xFF", "\"a/b\x7f\xC3\xA9\xFF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_quote(c.text), c.quoted);
  }
}

// A byte-at-a-time escape, to check the 16-byte scan at every offset.
std::string reference_json_quote(std::string_view s) {
  // The escape text comes from append_json_escape, so comparing with this result tests which bytes
  // are escaped; their spelling is pinned by the table in JsonString.
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c < 0x20) {
      append_json_escape(out, c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

TEST(Quote, SpecialBytesFoundAtEveryOffset) {
  const unsigned char bytes[] = {'"', '\\', 0x00, 0x1f, '\n', 0x20, 0x7f, 0x80, 0xff, 'a'};
  // Lengths 1 and 15 fit no full 16-byte block, 16 fills one exactly, and 17, 33 and 47 leave a
  // rest of 1 or 15 bytes after one or two blocks.
  for (std::size_t len : {1u, 15u, 16u, 17u, 33u, 47u}) {
    for (std::size_t at = 0; at < len; ++at) {
      for (unsigned char b : bytes) {
        std::string s(len, 'x');
        s[at] = static_cast<char>(b);
        SCOPED_TRACE(testing::Message() << "length " << len << " offset " << at << " byte " << int(b));
        EXPECT_EQ(json_quote(s), reference_json_quote(s));
        const bool stops_writer = b == '"' || b == '\\' || b < 0x20;
        const bool stops_reader = stops_writer || b >= 0x80;
        const char* end = s.data() + s.size();
        EXPECT_EQ(find_json_special<false>(s.data(), end), stops_writer ? s.data() + at : end);
        // With true the search also stops at bytes from 0x80 up. The filler x stops neither form,
        // so the hit is at the planted offset or the result is end.
        EXPECT_EQ(find_json_special<true>(s.data(), end), stops_reader ? s.data() + at : end);
      }
    }
  }
}

}  // namespace
}  // namespace tollmark::text
