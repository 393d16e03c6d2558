/*
 * Moves finished log lines from many logging threads to a dated file through a ring of slots, so
 * that a producer never waits for the disk. A producer claims a position by advancing head_ and
 * publishes the line through the slot's sequence number; the one writer thread takes slots in
 * order, gathers the lines into a batch and writes it. When the ring is empty that thread sleeps
 * on wake_seq_, and sleeping_ tells producers whether a wake-up is needed. The file is opened
 * before the thread starts, and stopping lets the thread drain the queue first.
 */
#include "logging/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "errors/errors.hpp"
#include "errors/fd.hpp"
#include "logging/format.hpp"

namespace tollmark::logging {

namespace {

constexpr std::size_t kWriteBatch = 64 * 1024;

int open_for_append(const std::filesystem::path& path) noexcept {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

result<std::shared_ptr<FileWriter>, std::string> FileWriter::open(const std::string& value,
                                                                  std::chrono::system_clock::time_point now) {
  // "logs/app.log" splits into "logs" and "app.log"; "/app.log" keeps "/" as its directory; a
  // plain "app.log" leaves the directory empty, so the file lands in the working directory.
  auto slash = value.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : value.substr(0, slash == 0 ? 1 : slash);
  std::string prefix = slash == std::string::npos ? value : value.substr(slash + 1);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
      return fail(fmt::format("initializing rolling file appender failed: failed to create log directory: {}",
                              IoError::from_errno(ec.value()).display()));
  }
  std::string name = daily_file_name(prefix, now);
  std::filesystem::path path = dir.empty() ? std::filesystem::path(name) : std::filesystem::path(dir) / name;
  int fd = open_for_append(path);
  if (fd < 0)
    return fail(fmt::format("initializing rolling file appender failed: failed to create initial log file: {}",
                            IoError::from_errno(errno).display()));
  return std::make_shared<FileWriter>(std::move(dir), std::move(prefix), fd, day_number(now));
}

FileWriter::FileWriter(std::string dir, std::string prefix, int fd, std::int64_t day)
    : slots_(new Slot[kFileQueueCapacity]), dir_(std::move(dir)), prefix_(std::move(prefix)), fd_(fd), day_(day) {
  // A slot's number says whose turn it is: slot 5 goes from 5 (free) to 6 (filled) to 128005 (free
  // for the next lap).
  for (std::size_t i = 0; i < kFileQueueCapacity; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
}

FileWriter::~FileWriter() {
  shutdown(std::chrono::hours(24));
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void FileWriter::start() { thread_ = std::thread([this] { run(); }); }

void FileWriter::push(std::int64_t day, std::string&& line) noexcept {
  if (closed_.load(std::memory_order_relaxed)) return;
  std::size_t pos = head_.load(std::memory_order_relaxed);
  Slot* s;
  for (;;) {
    s = &slots_[pos % kFileQueueCapacity];
    std::size_t seq = s->seq.load(std::memory_order_acquire);
    // Zero means the slot is free for this position. Negative means it still holds last lap's
    // line: at position 128000 with slot 0 unread, 1 - 128000 is below zero. Positive means
    // another producer took the position, so head_ is read again.
    auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
    if (dif == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (dif < 0) {
      return;  // full
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
  s->day = day;
  s->line = std::move(line);
  // Sequentially consistent, like run()'s store to sleeping_ before it checks empty(): at least
  // one side sees the other's write, so no line is left behind a sleeping writer.
  s->seq.store(pos + 1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) wake();
}

std::size_t FileWriter::queued() const noexcept {
  return head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_relaxed);
}

void FileWriter::shutdown(std::chrono::steady_clock::duration wait) noexcept {
  closed_.store(true);
  stop_.store(true);
  wake();
  if (!thread_.joinable()) return;
  std::unique_lock lock(m_);
  // After a timeout the thread stays joinable, and the destructor joins it later.
  if (cv_.wait_for(lock, wait, [&] { return finished_; }) && thread_.joinable()) {
    lock.unlock();
    thread_.join();
  }
}

void FileWriter::pause(bool paused) noexcept {
  paused_.store(paused);
  if (!paused || !thread_.joinable()) return;
  wake();
  while (!parked_.load() && !stop_.load()) std::this_thread::yield();
}

void FileWriter::wake() noexcept {
  wake_seq_.fetch_add(1, std::memory_order_seq_cst);
  wake_seq_.notify_one();
}

bool FileWriter::pop(std::int64_t& day, std::string& line) noexcept {
  std::size_t t = tail_.load(std::memory_order_relaxed);
  Slot& s = slots_[t % kFileQueueCapacity];
  if (s.seq.load(std::memory_order_acquire) != t + 1) return false;
  day = s.day;
  line = std::move(s.line);
  s.seq.store(t + kFileQueueCapacity, std::memory_order_release);
  tail_.store(t + 1, std::memory_order_relaxed);
  return true;
}

bool FileWriter::empty() const noexcept {
  std::size_t t = tail_.load(std::memory_order_relaxed);
  return slots_[t % kFileQueueCapacity].seq.load(std::memory_order_seq_cst) != t + 1;
}

// A line of a later day opens that day's file; when that fails the lines keep going to
// the current file.
void FileWriter::roll_to(std::int64_t day) {
  // Set before the open is tried, so a failed open is not repeated for each further line of that
  // day.
  day_ = day;
  std::string name = daily_file_name(prefix_, std::chrono::system_clock::time_point(std::chrono::days(day)));
  std::filesystem::path path = dir_.empty() ? std::filesystem::path(name) : std::filesystem::path(dir_) / name;
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::create_directories(dir_, ec);
  int fd = open_for_append(path);
  if (fd < 0) {
    std::string msg = fmt::format("Couldn't create writer for logs: {}\n", IoError::from_errno(errno).display());
    write_all(STDERR_FILENO, msg);
    return;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void FileWriter::run() {
  std::string batch;
  batch.reserve(kWriteBatch + 4096);
  std::int64_t day = 0;
  std::string line;
  for (;;) {
    if (paused_.load() && !stop_.load()) {
      parked_.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    parked_.store(false);
    bool got = false;
    while (batch.size() < kWriteBatch && pop(day, line)) {
      got = true;
      // The batch so far belongs to the current file and must be written before the switch. Lines
      // of an earlier day, or of day -1 (no time), stay in the current file.
      if (day > day_) {
        write_all(fd_, batch);
        batch.clear();
        roll_to(day);
      }
      batch.append(line);
    }
    if (!batch.empty()) {
      write_all(fd_, batch);
      batch.clear();
    }
    // A stop request is looked at only after a pass that found nothing, which lets queued lines go
    // out first.
    if (got) continue;
    if (stop_.load()) break;
    sleeping_.store(true, std::memory_order_seq_cst);
    // Read before the checks below: a wake() that comes between them and the wait changes the
    // counter, so the wait returns at once.
    std::uint32_t seen = wake_seq_.load(std::memory_order_seq_cst);
    if (empty() && !stop_.load()) wake_seq_.wait(seen, std::memory_order_seq_cst);
    sleeping_.store(false, std::memory_order_relaxed);
  }
  std::lock_guard lock(m_);
  finished_ = true;
  cv_.notify_all();
}

}  // namespace tollmark::logging
