/*
 * Checks log lines, timestamps and daily file names byte by byte, using fixed times instead of the
 * clock. append_line adds a line to a buffer and returns its day number and the bounds of the
 * thread id part, so the same bytes can serve again without that part. The date helpers must agree
 * with each other on the UTC day.
 */
#include "logging/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tollmark::logging {
namespace {

using std::chrono::system_clock;

// Negative counts give times before 1970.
system_clock::time_point at_micros(std::int64_t us) { return system_clock::time_point(std::chrono::microseconds(us)); }

// 2026-01-02T03:04:05.678901Z
constexpr std::int64_t kJan2 = 1767323045678901;

// The level is right-aligned to five characters and the thread id has at least two digits. Line
// breaks and escape bytes in a message are escaped, so one record stays on one line. The thread id
// carries no colour codes, so cutting it out leaves the colour sequences around it whole.
TEST(LineFormatTest, WholeLinesAndTheThreadIdPart) {
  struct Case {
    const char* name;
    LineFields fields;
    std::string line;
    // Days since 1970-01-01. It is -1 without a clock, and also for 1969-12-31.
    std::int64_t day;
  } cases[] = {
      {"plain", {at_micros(kJan2), Level::Info, 1, "tollmark", "Starting", false},
       "2026-01-02T03:04:05.678901Z  INFO ThreadId(01) tollmark: Starting\n", 20455},
      {"coloured", {at_micros(kJan2), Level::Error, 7, "tollmark::server", "boom", true},
       "\x1b[2m2026-01-02T03:04:05.678901Z\x1b[0m \x1b[31mERROR\x1b[0m ThreadId(07) "
       "\x1b[2mtollmark::server\x1b[0m\x1b[2m:\x1b[0m boom\n",
       20455},
      {"no clock", {std::nullopt, Level::Warn, 12, "x", "late", false}, "<unknown time>  WARN ThreadId(12) x: late\n", -1},
      {"three-digit thread", {at_micros(0), Level::Trace, 123, "t", "", false},
       "1970-01-01T00:00:00.000000Z TRACE ThreadId(123) t: \n", 0},
      {"before 1970", {at_micros(-1), Level::Debug, 2, "t", "m", false},
       "1969-12-31T23:59:59.999999Z DEBUG ThreadId(02) t: m\n", -1},
      {"message escaped", {at_micros(kJan2), Level::Info, 1, "t", "a\nb\x1b", false},
       "2026-01-02T03:04:05.678901Z  INFO ThreadId(01) t: a\\nb\\u{1b}\n", 20455},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = "kept|";  // appends, never replaces
    // The layout's offsets count from the start of the string, "kept|" included, so they can be
    // used on line directly.
    LineLayout layout = append_line(line, c.fields);
    EXPECT_EQ(line, "kept|" + c.line);
    EXPECT_EQ(layout.day, c.day);
    // The file's line: the same bytes without "ThreadId(NN) ".
    std::string without = line.substr(0, layout.thread_begin) + line.substr(layout.thread_end);
    std::string expected = "kept|" + c.line;
    auto b = expected.find("ThreadId(");
    // Searching for the closing ") " handles any id width: 13 bytes go for ThreadId(07), 14 for
    // ThreadId(123).
    expected.erase(b, expected.find(") ", b) + 2 - b);
    EXPECT_EQ(without, expected);
  }
}

// Days round down, not towards zero: both -1 and -86,400,000,000 microseconds fall on day -1. Day
// 47541 is 1 March 2100, right after 28 February, since 2100 is no leap year.
TEST(LineFormatTest, DaysDatesAndFileNames) {
  constexpr std::int64_t kDay = 86'400'000'000;
  struct Case {
    const char* name;
    std::int64_t micros;
    std::int64_t day;
    const char* timestamp;
  } cases[] = {
      {"epoch", 0, 0, "1970-01-01T00:00:00.000000Z"},
      {"last microsecond before 1970", -1, -1, "1969-12-31T23:59:59.999999Z"},
      {"first microsecond of a day before 1970", -kDay, -1, "1969-12-31T00:00:00.000000Z"},
      {"leap day", 19782 * kDay + 1, 19782, "2024-02-29T00:00:00.000001Z"},
      {"no leap day in 2100", 47541 * kDay, 47541, "2100-03-01T00:00:00.000000Z"},
      {"last microsecond of 2026-01-01", 20455 * kDay - 1, 20454, "2026-01-01T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(day_number(at_micros(c.micros)), c.day);
    std::string ts;
    // Returns the day of the time it wrote, the same number day_number gives.
    EXPECT_EQ(append_timestamp(ts, at_micros(c.micros)), c.day);
    EXPECT_EQ(ts, c.timestamp);
    EXPECT_EQ(date_text(c.day), std::string(c.timestamp, 10));
    EXPECT_EQ(daily_file_name("app.log", at_micros(c.micros)), "app.log." + std::string(c.timestamp, 10));
    // An empty prefix also drops the dot, leaving just the date.
    EXPECT_EQ(daily_file_name("", at_micros(c.micros)), std::string(c.timestamp, 10));
  }
}

}  // namespace
}  // namespace tollmark::logging
