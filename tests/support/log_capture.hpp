#pragma once
// The logging set-up installed for one test, with standard output sent to an anonymous
// temporary file and colours off; removed again when the capture goes.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.hpp"

namespace tollmark::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info") : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("log capture file");
    ::setenv("NO_COLOR", "1", 1);
    logging::Options o;
    o.filter = filter;
    o.stdout_fd = ::fileno(file_);
    auto guard = logging::setup(o);
    if (!guard) {
      std::fclose(file_);
      throw std::runtime_error("logging setup: " + guard.error());
    }
    guard_ = std::move(*guard);
  }
  ~LogCapture() {
    logging::test_hooks::reset();
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() const { return read_from(0); }

  // Everything written since the last call (or since the capture began).
  std::string take() {
    std::string out = read_from(taken_);
    taken_ += out.size();
    return out;
  }

  // Forgets what was written so far.
  void clear() {
    const int fd = ::fileno(file_);
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("log capture clear");
    taken_ = 0;
  }

  // The lines holding `needle`.
  std::vector<std::string> lines_with(std::string_view needle) const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  std::size_t count(std::string_view needle) const { return lines_with(needle).size(); }

  // Waits until a line holds `needle`; false when none does within `timeout`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(needle) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count(needle) > 0;
  }

 private:
  std::string read_from(std::size_t offset) const {
    std::string out;
    const int fd = ::fileno(file_);
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(offset + out.size()))) > 0)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  std::FILE* file_;
  std::size_t taken_ = 0;
  logging::Guard guard_;
};

}  // namespace tollmark::test
