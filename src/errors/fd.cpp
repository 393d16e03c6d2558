/*
 * Loops over write(2), dropping the accepted bytes from the front of the view, so each retry
 * resumes at the first unsent byte.
 */
#include "errors/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tollmark {

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tollmark
