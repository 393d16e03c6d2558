/*
 * Checks the parser that receives an answer's header block line by line and collects its fields. A
 * case feeds raw lines to one HeaderLines object, records the event returned for each, then
 * compares the fields handed out by take(). Events and fields are checked apart because a line can
 * be reported as a field and still add nothing to the list.
 */
#include "client/header_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark::client::detail {
namespace {

using Line = HeaderLines::Line;

struct Case {
  const char* name;
  std::vector<std::string> lines;
  // One event per line fed, so this is as long as lines. Folded and skipped lines count as
  // Line::Field too: the fourth-from-last case style of five lines with two skipped still yields
  // five events but two fields.
  std::vector<Line> events;
  text::HeaderList fields;
};

TEST(HeaderLinesTest, GathersFieldsAsCurlHandsThemOver) {
  // Non-ASCII bytes must pass through untouched. "\xC3\x84" is a capital A with diaeresis in UTF-8
  // and stays as it is, while the N in "X-\xC4Name" becomes n.
  const Case cases[] = {
      {"names lower-cased, white space around values dropped, value bytes kept",
       {"HTTP/1.1 200 OK\r\n", "Content-Type:  application/json \r\n", "X-A:\tspaced\x80value\t\r\n", "\r\n"},
       {Line::Status, Line::Field, Line::Field, Line::End},
       {{"content-type", "application/json"}, {"x-a", "spaced\x80value"}}},
      {"repeated names kept in arrival order",
       {"HTTP/1.1 200 OK\r\n", "X-B: 2\r\n", "x-a: 1\r\n", "X-A: 3\r\n", "\r\n"},
       {Line::Status, Line::Field, Line::Field, Line::Field, Line::End},
       {{"x-b", "2"}, {"x-a", "1"}, {"x-a", "3"}}},
      {"a folded line joins the field before it with one space",
       {"HTTP/1.1 200 OK\r\n", "X-Long: first\r\n", " \t second \r\n", "\r\n"},
       {Line::Status, Line::Field, Line::Field, Line::End},
       {{"x-long", "first second"}}},
      {"a status line drops the fields of an interim answer",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "HTTP/1.1 200 OK\r\n", "X-Final: 2\r\n", "\n"},
       {Line::Status, Line::Field, Line::Status, Line::Field, Line::End},
       {{"x-final", "2"}}},
      {"lines that are no field are skipped; a folded line with nothing before it is one",
       {"no colon here\r\n", ": no name\r\n", "  X-Indented : v\r\n", "X-Empty:\r\n", "\r\n"},
       {Line::Field, Line::Field, Line::Field, Line::Field, Line::End},
       {{"x-indented", "v"}, {"x-empty", ""}}},
      {"a stray CR or LF in the white space at the end of a name, value or folded line goes with it",
       {"X-A \r: v \r \t\r\n", "X-B: w\n \r\n", " \tmore\r\t\r\n", "\r\n"},
       {Line::Field, Line::Field, Line::Field, Line::End},
       {{"x-a", "v"}, {"x-b", "w more"}}},
      {"only ASCII letters are folded in names; line breaks are optional",
       {"X-\xC4Name: a", "\xC3\x84: b", ""},
       {Line::Field, Line::Field, Line::End},
       {{"x-\xC4name", "a"}, {"\xC3\x84", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderLines parser;
    std::vector<Line> events;
    for (const auto& l : c.lines) events.push_back(parser.feed(l));
    EXPECT_EQ(events, c.events);
    const auto fields = parser.take();
    // Fatal on a mismatch, because the loop below indexes c.fields by the size of the parsed list.
    ASSERT_EQ(fields.size(), c.fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].name, c.fields[i].name) << i;
      EXPECT_EQ(fields[i].value, c.fields[i].value) << i;
    }
    EXPECT_TRUE(parser.fields().empty()) << "take() leaves nothing behind";
  }
}

}  // namespace
}  // namespace tollmark::client::detail
