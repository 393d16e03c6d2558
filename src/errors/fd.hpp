#pragma once
// Writing to a file descriptor without buffering.

#include <string_view>

namespace tollmark {

// Writes all of `data` to `fd`, continuing after partial writes and EINTR. Stops at the
// first other failure (or a write of nothing); returns whether every byte was written.
// Callers that write diagnostics have nowhere to report a failure and ignore the result.
bool write_all(int fd, std::string_view data) noexcept;

}  // namespace tollmark
