#include "asio/cpus.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

namespace tollmark {
namespace {

// The count follows the affinity mask (of the calling thread), not the machine's CPUs.
TEST(AvailableCpusTest, FollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(available_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));

  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned seen = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) seen = available_cpus();
  }).join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace tollmark
