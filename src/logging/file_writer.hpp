#pragma once
// The daily log file: a bounded queue of lines (many producers, one consumer) and the
// thread that writes them to `<file>.<YYYY-MM-DD>` (UTC), opening the next day's file
// at the first line of a later day.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "errors/result.hpp"

namespace tollmark::logging {

// Lines the queue holds; a line pushed onto a full queue is dropped.
inline constexpr std::size_t kFileQueueCapacity = 128000;
// How long a stop request may take to reach the writer, and how long the writer then
// gets to write the lines still queued.
inline constexpr std::chrono::milliseconds kShutdownSignalWait{100};
inline constexpr std::chrono::seconds kFlushWait{1};

class FileWriter {
 public:
  // Splits `file` (the logging.file value) into its directory, created here, and the
  // name's prefix, and opens the day of `now` for appending. Fails with a text for
  // standard error: "initializing rolling file appender failed: …". The thread is not
  // started yet.
  static result<std::shared_ptr<FileWriter>, std::string> open(const std::string& file,
                                                               std::chrono::system_clock::time_point now);

  FileWriter(std::string dir, std::string prefix, int fd, std::int64_t day);
  // Stops the thread, waiting for it as long as it takes, and closes the file.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  void start();

  // Queues a whole line (line feed included) of day `day`. Never waits: a full queue
  // (or a stopped writer) drops the line.
  void push(std::int64_t day, std::string&& line) noexcept;

  // Lines waiting to be written.
  std::size_t queued() const noexcept;

  // Tells the thread to write what is queued and stop; waits at most `wait` for it.
  // Lines pushed afterwards are dropped.
  void shutdown(std::chrono::steady_clock::duration wait) noexcept;

  // Holds the thread back (true) or lets it go on (false); for tests. Holding back returns
  // once the thread is parked, so that nothing pushed afterwards is taken before the release.
  void pause(bool paused) noexcept;

 private:
  struct Slot {
    std::atomic<std::size_t> seq;
    std::int64_t day = 0;
    std::string line;
  };

  void wake() noexcept;
  bool pop(std::int64_t& day, std::string& line) noexcept;
  bool empty() const noexcept;
  void roll_to(std::int64_t day);
  void run();

  std::unique_ptr<Slot[]> slots_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> parked_{false};  // the thread saw paused_ and takes nothing until released

  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<bool> sleeping_{false};
  std::atomic<std::uint32_t> wake_seq_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stop_{false};

  std::mutex m_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;

  // Writer thread only.
  std::string dir_;
  std::string prefix_;
  int fd_;
  std::int64_t day_;
};

}  // namespace tollmark::logging
