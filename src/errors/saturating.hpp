#pragma once
// Sums of sizes and counters that stop at the largest value instead of wrapping.

#include <cstdint>
#include <limits>

namespace tollmark {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a > kMax - b ? kMax : a + b;
}

}  // namespace tollmark
