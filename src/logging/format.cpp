/*
 * Builds the text of a log line by appending to a caller's string, and derives the UTC day that
 * names the log file. Timestamps and file names both go through the same microsecond count and
 * rounding-down division, so a line's date and its file's date agree. The line builder also
 * reports where the thread id lies, which lets a caller cut it out without formatting twice.
 */
#include "logging/format.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tollmark::logging {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
// Indexed by the level's number, which starts at 1; the empty entry at 0 only fills the gap. The
// same holds for the texts below, padded to five characters so that messages line up.
constexpr std::string_view kLevelColour[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view kLevelText[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Rounds towards negative infinity, where plain division rounds towards zero: one microsecond
// before 1970 is day -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t micros_of(std::chrono::system_clock::time_point tp) noexcept {
  return std::chrono::floor<std::chrono::microseconds>(tp).time_since_epoch().count();
}

// Needs v below 100; a larger value would give a character that is not a digit.
void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

std::string_view level_text(Level level) noexcept { return kLevelText[static_cast<int>(level)]; }

std::int64_t day_number(std::chrono::system_clock::time_point tp) noexcept {
  return floor_div(micros_of(tp), kMicrosPerDay);
}

std::string date_text(std::int64_t day) {
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string daily_file_name(std::string_view file, std::chrono::system_clock::time_point day) {
  std::string date = date_text(day_number(day));
  if (file.empty()) return date;
  return std::string(file) + "." + date;
}

std::int64_t append_timestamp(std::string& out, std::chrono::system_clock::time_point tp) {
  // Each thread keeps its last date text and rebuilds it only when the day changes. The starting
  // value lies outside the days a time point can give, so the first call fills the cache.
  thread_local std::int64_t cached_day = INT64_MIN;
  thread_local std::string cached_date;  // "YYYY-MM-DDT"
  std::int64_t us = micros_of(tp);
  std::int64_t day = floor_div(us, kMicrosPerDay);
  // Never negative, because the day was rounded down; the unsigned arithmetic below relies on it.
  auto in_day = static_cast<std::uint64_t>(us - day * kMicrosPerDay);
  if (day != cached_day) {
    cached_date = date_text(day) + "T";
    cached_day = day;
  }
  out.append(cached_date);
  char buf[16];  // HH:MM:SS.uuuuuuZ
  auto secs = static_cast<unsigned>(in_day / 1'000'000);
  auto frac = static_cast<unsigned>(in_day % 1'000'000);
  put2(buf, secs / 3600);
  buf[2] = ':';
  put2(buf + 3, secs / 60 % 60);
  buf[5] = ':';
  put2(buf + 6, secs % 60);
  buf[8] = '.';
  // Filled from the right so that leading zeros appear: 678 microseconds become "000678".
  for (int i = 14; i >= 9; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  buf[15] = 'Z';
  out.append(buf, sizeof buf);
  return day;
}

void append_escaped(std::string& out, std::string_view m) {
  const auto* p = reinterpret_cast<const unsigned char*>(m.data());
  const std::size_t n = m.size();
  // Bytes from start up to i are accepted but not yet copied; they go out in one piece before an
  // escape and at the end.
  std::size_t start = 0;
  std::size_t i = 0;
  for (;;) {
    // The usual case: a run of printable ASCII and tabs, copied in one piece below.
    while (i < n && ((p[i] >= 0x20 && p[i] < 0x7f) || p[i] == '\t')) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    std::size_t len = 0;
    unsigned cp = 0;
    if (c < 0x20 || c == 0x7f) {
      len = 1;
      cp = c;
    } else if (c == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
      len = 2;
      cp = p[i + 1];
    } else if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      len = 3;
      cp = p[i + 2] == 0xA8 ? 0x2028 : 0x2029;
    } else {
      ++i;  // other non-ASCII text is copied as it is
      continue;
    }
    out.append(m.data() + start, i - start);
    if (cp == '\n') out.append("\\n");
    else if (cp == '\r') out.append("\\r");
    else fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
    i += len;
    start = i;
  }
  out.append(m.data() + start, n - start);
}

LineLayout append_line(std::string& line, const LineFields& f) {
  LineLayout layout;
  const auto lvl = static_cast<int>(f.level);
  const bool colour = f.colour;

  if (colour) line.append(kDim);
  if (f.time) layout.day = append_timestamp(line, *f.time);
  else line.append("<unknown time>");
  if (colour) line.append(kReset);
  line.push_back(' ');

  if (colour) line.append(kLevelColour[lvl]);
  line.append(kLevelText[lvl]);
  if (colour) line.append(kReset);
  line.push_back(' ');

  // The range starts after the preceding space and takes in the one after the bracket, so removing
  // it leaves single spaces.
  layout.thread_begin = line.size();
  line.append("ThreadId(");
  if (f.thread < 10) line.push_back('0');
  line.append(fmt::format_int(f.thread).c_str());
  line.append(") ");
  layout.thread_end = line.size();

  if (colour) {
    line.append(kDim).append(f.target).append(kReset);
    line.append(kDim).append(":").append(kReset);
  } else {
    line.append(f.target).push_back(':');
  }
  line.push_back(' ');
  append_escaped(line, f.message);
  line.push_back('\n');
  return layout;
}

}  // namespace tollmark::logging
