#pragma once
// The line format, as pure functions over their inputs (no clock, no global state):
//
//   2026-01-02T03:04:05.678901Z  INFO ThreadId(01) tollmark::server: message
//
// With colours the timestamp and the target are dim and the level has its colour. The
// thread id appears on standard output only: the file's line is the same line without it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logging/level.hpp"

namespace tollmark::logging {

// The UTC day of a time point, as days since 1970-01-01 (negative before).
std::int64_t day_number(std::chrono::system_clock::time_point tp) noexcept;

// "YYYY-MM-DD" of a day number.
std::string date_text(std::int64_t day);

// The file name for a day: "app.log" and 2026-01-02 give "app.log.2026-01-02",
// "" gives "2026-01-02".
std::string daily_file_name(std::string_view file, std::chrono::system_clock::time_point day);

// Appends the RFC 3339 timestamp with microseconds ("2026-01-02T03:04:05.678901Z");
// returns the time point's day number.
std::int64_t append_timestamp(std::string& out, std::chrono::system_clock::time_point tp);

// Appends the message with line breaks and other control characters escaped,
// so that a message can never split or forge log lines: \n, \r, and \u{hex}
// for the other C0 controls, DEL, C1 controls and U+2028/U+2029. Tab stays.
void append_escaped(std::string& out, std::string_view message);

struct LineFields {
  std::optional<std::chrono::system_clock::time_point> time;  // nullopt: "<unknown time>"
  Level level = Level::Info;
  unsigned thread = 1;  // shown as ThreadId(NN), two digits at least
  std::string_view target;
  std::string_view message;
  bool colour = false;
};

// Where the parts of an appended line lie.
struct LineLayout {
  std::int64_t day = -1;          // the day of the time (-1 without one)
  std::size_t thread_begin = 0;   // "ThreadId(NN) " lies in [thread_begin, thread_end)
  std::size_t thread_end = 0;
};

// Appends one whole line, its line feed included.
LineLayout append_line(std::string& out, const LineFields& fields);

}  // namespace tollmark::logging
