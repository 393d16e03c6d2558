#pragma once
// Filter directives: comma-separated, each a level name (trace, debug, info,
// warn, error, off; any case; or 0-5) or `target=level`. A target directive
// covers the target itself and its `::` children; for an event the directive
// with the longest matching target wins, then the bare level; with neither the
// event is off. `target` alone, or `target=`, stands for `target=trace`. Empty
// parts are skipped. A text with any part that does not parse gives "info".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/level.hpp"

namespace tollmark::logging {

class Filter {
 public:
  // Parses `text`; falls back to "info" (silently) when it does not parse.
  static Filter parse(std::string_view text);
  // Parses `text`; nullopt when it does not parse.
  static std::optional<Filter> try_parse(std::string_view text);

  // 0 when the event is off, else the most verbose level admitted (1..5).
  int level_for(std::string_view target) const noexcept;
  bool enabled(Level level, std::string_view target) const noexcept {
    return static_cast<int>(level) <= level_for(target);
  }
  // The most verbose level any directive admits (0: everything off).
  int max_level() const noexcept { return max_level_; }
  bool has_targets() const noexcept { return !targets_.empty(); }

 private:
  struct TargetDirective {
    std::string target;
    int level;
  };
  std::optional<int> global_;             // the bare level, if any
  std::vector<TargetDirective> targets_;  // longest target first
  int max_level_ = 0;
};

}  // namespace tollmark::logging
