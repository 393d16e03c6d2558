/*
 * Turns a directive text into a list of target levels plus an optional bare level, and answers
 * which level a target admits. Parsing rejects the whole text at the first malformed part, and
 * parse() then puts "info" in its place. The targets are sorted once, longest first, so a lookup
 * can stop at its first match.
 */
#include "logging/filter.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace tollmark::logging {

namespace {

// A level name of the directive syntax: off/error/warn/info/debug/trace (any
// case) or one digit 0-5.
std::optional<int> parse_level(std::string_view s) {
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i)
    if (text::iequals_ascii(s, names[i])) return i;
  return std::nullopt;
}

bool target_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || u >= 0x80;
}

}  // namespace

std::optional<Filter> Filter::try_parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  // An empty text is one empty part and parses successfully to a filter with everything off; it
  // does not fall back to "info".
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (d.empty()) continue;

    // Level names are tried first, so "info" alone is the bare level, while "info=debug" names a
    // target called info.
    if (auto lvl = parse_level(d)) {
      f.global_ = *lvl;  // a later bare level replaces an earlier one
      continue;
    }
    // [target][\[span\]] in either order, at most two parts, then "=level" or nothing.
    std::optional<std::string_view> target;
    bool span = false;
    std::size_t i = 0;
    int parts = 0;
    while (parts < 2 && i < d.size()) {
      if (d[i] == '[') {
        auto close = d.find(']', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        span = true;
        i = close + 1;
      } else if (target_char(d[i])) {
        std::size_t j = i;
        while (j < d.size() && target_char(d[j])) ++j;
        target = d.substr(i, j - i);
        i = j;
      } else {
        break;
      }
      ++parts;
    }
    if (parts == 0) return std::nullopt;
    int level = 5;
    if (i < d.size()) {
      if (d[i] != '=') return std::nullopt;
      std::string_view rest = d.substr(i + 1);
      if (!rest.empty()) {
        auto lvl = parse_level(rest);
        if (!lvl) return std::nullopt;
        level = *lvl;
      }
    }
    // A directive for a span only applies to events inside that span; events
    // here carry no spans, so it admits nothing.
    if (span) continue;
    // Reached with a bare "=level", which only gets this far if a part was read, so a target or a
    // span is present by now.
    if (!target) {
      f.global_ = level;
      continue;
    }
    // A repeated target keeps one entry with the last level: "a=info,a=debug" leaves a at 4.
    auto same = std::find_if(f.targets_.begin(), f.targets_.end(),
                             [&](const TargetDirective& t) { return t.target == *target; });
    if (same != f.targets_.end()) same->level = level;
    else f.targets_.push_back({std::string(*target), level});
  }
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const TargetDirective& a, const TargetDirective& b) { return a.target.size() > b.target.size(); });
  // An upper bound for a cheap first test: "warn,tollmark=debug" gives 4, although other targets
  // stop at 2.
  f.max_level_ = f.global_.value_or(0);
  for (const auto& t : f.targets_) f.max_level_ = std::max(f.max_level_, t.level);
  return f;
}

Filter Filter::parse(std::string_view text) {
  if (auto f = try_parse(text)) return std::move(*f);
  return *try_parse("info");
}

int Filter::level_for(std::string_view target) const noexcept {
  for (const auto& d : targets_) {
    const std::string& t = d.target;
    if (target.size() < t.size() || target.compare(0, t.size(), t) != 0) continue;
    // The match must end at a path boundary: "tollmark" covers "tollmark::server" but not
    // "tollmarks".
    if (target.size() == t.size() || target.substr(t.size(), 2) == "::") return d.level;
  }
  return global_.value_or(0);
}

}  // namespace tollmark::logging
