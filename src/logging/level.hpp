#pragma once
// Event levels.

#include <string_view>

namespace tollmark::logging {

// Ordered from least to most verbose; a filter admits every level up to its own.
enum class Level : unsigned char { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR": the level as a line shows it.
std::string_view level_text(Level level) noexcept;

}  // namespace tollmark::logging
