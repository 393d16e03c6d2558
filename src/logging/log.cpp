#include "logging/log.hpp"

#include <unistd.h>

#include <string>

namespace tollmark::logging {

// Stand-in until the full set-up lands: INFO and above, plain lines on stdout.
bool enabled(Level level, std::string_view) noexcept { return level <= Level::Info; }

void emit(Level level, std::string_view target, std::string_view message) {
  static constexpr std::string_view names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  std::string line;
  line.append(names[static_cast<int>(level)]).append(" ").append(target).append(": ").append(message).append("\n");
  (void)!::write(1, line.data(), line.size());
}

}  // namespace tollmark::logging
