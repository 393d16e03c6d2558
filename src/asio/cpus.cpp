/*
 * Counts the CPUs the calling thread may run on: pinned to 2 of 64, it gets 2, not 64.
 */
#include "asio/cpus.hpp"

#include <sched.h>

#include <thread>

namespace tollmark {

unsigned available_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

}  // namespace tollmark
