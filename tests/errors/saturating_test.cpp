/*
 * Checks that adding two unsigned 64-bit numbers stops at the largest value instead of wrapping
 * round.
 */
#include "errors/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tollmark {
namespace {

TEST(SaturatingAddTest, StopsAtTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // In the "both large" row each operand is 2^63, so the plain sum of 2^64 would wrap to 0.
  struct Case {
    const char* name;
    std::uint64_t a, b, sum;
  } cases[] = {
      {"zeros", 0, 0, 0},
      {"small", 2, 3, 5},
      {"exactly the largest", kMax - 1, 1, kMax},
      {"one past", kMax, 1, kMax},
      {"one past, other order", 1, kMax, kMax},
      {"both large", kMax / 2 + 1, kMax / 2 + 1, kMax},
      {"largest and zero", kMax, 0, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum);
  }
  // Also requires the function to be usable at compile time.
  static_assert(saturating_add(kMax, kMax) == kMax);
}

}  // namespace
}  // namespace tollmark
