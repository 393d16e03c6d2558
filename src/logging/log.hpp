#pragma once
// The program's one logging facility: leveled events with a target and a message.
// The filter is tested before any formatting, so a disabled event costs next to nothing.

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace tollmark::logging {

// Ordered from least to most verbose; a filter admits every level up to its own.
enum class Level : unsigned char { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kTarget = "tollmark";
inline constexpr std::string_view kServerTarget = "tollmark::server";

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one event (already formatted message; fields appended as " name=value").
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
