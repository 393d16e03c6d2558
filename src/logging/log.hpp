#pragma once
// The program's one logging facility: leveled events with a target and a message.
// The filter is tested before any formatting, so a disabled event costs next to nothing.
//
// Nothing is logged before setup() has run: enabled() is false and emit() does
// nothing, so code (and tests) may call the logging functions at any time.
//
// Start-up use:
//
//   auto log_guard = logging::setup(args->log_level ? *args->log_level : config.logging.level,
//                                   config.logging.file);
//   if (!log_guard) {
//     // "initializing rolling file appender failed: …"
//     write_all(STDERR_FILENO, log_guard.error() + "\n");
//     ... end with exit status 101 ...
//   }
//   ... keep *log_guard alive until the start routine returns ...

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/result.hpp"
#include "logging/filter.hpp"
#include "logging/level.hpp"

namespace tollmark::logging {

inline constexpr std::string_view kTarget = "tollmark";
inline constexpr std::string_view kServerTarget = "tollmark::server";

// ---------------------------------------------------------------------------
// Set-up

class FileWriter;  // logging/file_writer.hpp

// Keeps the file writer thread alive. Destroying it flushes the file: the
// writer is told to stop (within 100 ms) and then gets at most 1 s to write the
// lines still queued; lines logged afterwards go to standard output only.
// Empty (and free to drop) when no file is configured.
class Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept;
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // True when it holds a file writer.
  bool holds_writer() const noexcept { return writer_ != nullptr; }

  explicit Guard(std::shared_ptr<FileWriter> w) noexcept : writer_(std::move(w)) {}

 private:
  void release() noexcept;
  std::shared_ptr<FileWriter> writer_;
};

struct Options {
  std::string_view filter = "info";
  // `<file>.<YYYY-MM-DD>` (UTC) below the working directory, a new one each UTC
  // day; directories in the value are created, an absolute value is used as it
  // is, an empty value gives the date alone. Absent: standard output only.
  std::optional<std::string> file;
  // Where the standard-output lines go (tests point it elsewhere).
  int stdout_fd = 1;
};

// Installs the process-wide logging set-up, once. `filter` is the command-line
// option when given, else logging.level. Colours are on unless NO_COLOR is set
// to a non-empty (valid UTF-8) value, decided here for both outputs. The
// calling thread becomes ThreadId(01).
//
// Fails with a text for standard error: "initializing rolling file appender
// failed: …" when the day's file cannot be created (the start routine then
// exits with status 101), or "failed to set global default subscriber: …" when
// a set-up is already installed.
result<Guard, std::string> setup(std::string_view filter, const std::optional<std::string>& file);
result<Guard, std::string> setup(const Options& options);

// The wall clock the lines' timestamps and the file's date come from; nullopt
// stands for a clock that cannot be read ("<unknown time>"). nullptr restores
// the system clock. Meant for tests; set it while nothing logs.
using ClockFn = std::optional<std::chrono::system_clock::time_point> (*)() noexcept;
void set_clock(ClockFn clock) noexcept;

namespace test_hooks {
// Removes the installed set-up (stopping its writer like a Guard would), so a
// test can install another. Only while no other thread logs.
void reset() noexcept;
// Lines currently waiting for the file writer.
std::size_t queued_lines() noexcept;
// Holds the file writer back (true) or lets it go on (false), so a test can
// fill the queue.
void pause_writer(bool paused) noexcept;
}  // namespace test_hooks

// ---------------------------------------------------------------------------
// Events

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one event (already formatted message; fields appended as " name=value")
// to standard output and, when configured, to the day's file. Line breaks and
// other control characters in the message are written escaped (\n, \r,
// \u{1b}, …), so one event is always one line.
void emit(Level level, std::string_view target, std::string_view message);

template <class... Args>
inline void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
inline void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
inline void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
inline void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
inline void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
inline void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace tollmark::logging
