/*
 * Parses filter texts and checks the most verbose level each admits for a target. A text is a
 * comma-separated list of bare levels, targets and target=level pairs. The longest matching target
 * decides, a bare level covers targets that match none, and without either the target is off.
 * Level numbers grow with verbosity, from 1 for error to 5 for trace.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace tollmark::logging {
namespace {

// A target covers itself and names that continue with "::", so "tollmark" covers
// "tollmark::server" but not "tollmarker". One bad part discards the whole text:
// "debug,tollmark=loud" gives info for x, not debug. A closed span directive is accepted without
// raising any level, while an unclosed one counts as bad.
TEST(FilterTest, Directives) {
  struct Case {
    const char* name;
    const char* text;
    const char* target;
    int level;  // most verbose level admitted for the target, 0 = off
  } cases[] = {
      {"info", "info", "tollmark", 3},
      {"upper-case name", "WARN", "tollmark", 2},
      {"mixed-case name", "Debug", "x", 4},
      {"trace", "trace", "tollmark::server", 5},
      {"error", "error", "tollmark", 1},
      {"off", "off", "tollmark", 0},
      {"digit level", "4", "tollmark", 4},
      {"target directive", "tollmark=debug", "tollmark", 4},
      {"target directive leaves others off", "tollmark=debug", "hyper", 0},
      {"child of a target", "tollmark=debug", "tollmark::server", 4},
      {"prefix that is no child", "tollmark=debug", "tollmarker", 0},
      {"prefix that is no child, global applies", "warn,tollmark=debug", "tollmarker", 2},
      {"most specific wins, child", "tollmark=error,tollmark::server=trace", "tollmark::server", 5},
      {"most specific wins, parent", "tollmark=error,tollmark::server=trace", "tollmark", 1},
      {"most specific wins, grandchild", "tollmark=error,tollmark::server=trace", "tollmark::server::h2", 5},
      {"target beats global", "trace,tollmark=warn", "tollmark::server", 2},
      {"global for other targets", "trace,tollmark=warn", "curl", 5},
      {"target off", "info,tollmark::server=off", "tollmark::server", 0},
      {"later duplicate wins", "tollmark=debug,tollmark=error", "tollmark", 1},
      {"later global wins", "debug,error", "x", 1},
      {"bare target means trace", "tollmark", "tollmark", 5},
      {"empty level means trace", "tollmark=", "tollmark::server", 5},
      {"empty parts skipped", ",warn,,", "x", 2},
      {"empty text turns everything off", "", "tollmark", 0},
      {"span directive admits nothing here", "warn,[request]=trace", "tollmark", 2},
      {"unknown level word falls back to info", "tollmark=loud", "tollmark", 3},
      {"fallback applies to every target", "tollmark=loud", "hyper", 3},
      {"one bad part spoils the text", "debug,tollmark=loud", "x", 3},
      {"space is no target character", "warn, tollmark=debug", "x", 3},
      {"two equals signs", "a=b=c", "a", 3},
      {"level out of range", "tollmark=6", "tollmark", 3},
      {"unclosed span", "[span=debug", "tollmark", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Filter f = Filter::parse(c.text);
    EXPECT_EQ(f.level_for(c.target), c.level);
    // Ties enabled to level_for on both sides of the limit: at level 3, levels 1 to 3 pass and 4
    // and 5 do not.
    for (int l = 1; l <= 5; ++l) EXPECT_EQ(f.enabled(static_cast<Level>(l), c.target), l <= c.level);
  }
  // try_parse reports a bad text, where parse falls back to info.
  EXPECT_FALSE(Filter::try_parse("tollmark=loud").has_value());
  EXPECT_TRUE(Filter::try_parse("tollmark::server=debug,info").has_value());
  // The maximum runs over all directives, whatever their target: debug is 4 and trace is 5, so 5,
  // although tollmark itself stops at 4.
  EXPECT_EQ(Filter::parse("tollmark=debug,hyper=trace").max_level(), 5);
}

}  // namespace
}  // namespace tollmark::logging
