/*
 * Checks status_text against a table of codes: the text is the number, a space and the reason
 * phrase, and a code with no known phrase, such as 299, keeps its number before a placeholder.
 */
#include "http/status.hpp"

#include <gtest/gtest.h>

namespace tollmark::http {
namespace {

TEST(StatusText, CodeAndReasonPhrase) {
  struct Case {
    unsigned code;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {400, "400 Bad Request"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(status_text(c.code), c.text);
  }
}

}  // namespace
}  // namespace tollmark::http
