#include "errors/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tollmark {
namespace {

// More than a pipe holds, so the writes come back partial and the reader has to drain.
TEST(WriteAllTest, WritesEveryByteThroughPartialWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);

  std::string received;
  std::thread reader([&] {
    char buf[1500];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(write_all(fds[1], data));
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
}

TEST(WriteAllTest, ReportsAFailedWrite) {
  EXPECT_FALSE(write_all(-1, "lost"));
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(write_all(fd, "not writable"));
  EXPECT_TRUE(write_all(fd, ""));  // nothing to write is no failure
  ::close(fd);
}

}  // namespace
}  // namespace tollmark
