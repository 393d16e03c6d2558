#include "logging/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "errors/errors.hpp"

namespace tollmark::logging {

namespace {

using sys_clock = std::chrono::system_clock;

constexpr std::size_t kQueueCapacity = 128000;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr auto kShutdownSignalWait = std::chrono::milliseconds(100);
constexpr auto kFlushWait = std::chrono::seconds(1);

// Colour codes of the line formatter.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kLevelColour[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view kLevelText[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};

// ---------------------------------------------------------------------------
// Clock

std::atomic<clock_fn> g_clock{nullptr};

std::optional<sys_clock::time_point> now() noexcept {
  if (auto c = g_clock.load(std::memory_order_acquire)) return c();
  return sys_clock::now();
}

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t micros_of(sys_clock::time_point tp) {
  return std::chrono::floor<std::chrono::microseconds>(tp).time_since_epoch().count();
}

// "YYYY-MM-DD" of a day number (days since 1970-01-01).
std::string date_text(std::int64_t day) {
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Appends the RFC 3339 timestamp with microseconds; returns the event's day.
std::int64_t append_timestamp(std::string& out, sys_clock::time_point tp) {
  thread_local std::int64_t cached_day = INT64_MIN;
  thread_local std::string cached_date;  // "YYYY-MM-DDT"
  std::int64_t us = micros_of(tp);
  std::int64_t day = floor_div(us, kMicrosPerDay);
  auto in_day = static_cast<std::uint64_t>(us - day * kMicrosPerDay);
  if (day != cached_day) {
    cached_date = date_text(day) + "T";
    cached_day = day;
  }
  out.append(cached_date);
  char buf[16];  // HH:MM:SS.uuuuuuZ
  auto secs = static_cast<unsigned>(in_day / 1'000'000);
  auto frac = static_cast<unsigned>(in_day % 1'000'000);
  put2(buf, secs / 3600);
  buf[2] = ':';
  put2(buf + 3, secs / 60 % 60);
  buf[5] = ':';
  put2(buf + 6, secs % 60);
  buf[8] = '.';
  for (int i = 14; i >= 9; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  buf[15] = 'Z';
  out.append(buf, sizeof buf);
  return day;
}

// ---------------------------------------------------------------------------
// Small text helpers

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1Fu; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0Fu; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07u; }
    else return false;
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lx = (x >= 'A' && x <= 'Z') ? x + 32 : x;
           auto ly = (y >= 'A' && y <= 'Z') ? y + 32 : y;
           return lx == ly;
         });
}

// A level name of the directive syntax: off/error/warn/info/debug/trace (any
// case) or one digit 0-5.
std::optional<int> parse_level(std::string_view s) {
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i)
    if (ascii_iequals(s, names[i])) return i;
  return std::nullopt;
}

bool target_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || u >= 0x80;
}

void write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Appends the message with line breaks and other control characters escaped,
// so that a message can never split or forge log lines: \n, \r, and \u{hex}
// for the other C0 controls, DEL, C1 controls and U+2028/U+2029. Tab stays.
void append_escaped(std::string& out, std::string_view m) {
  std::size_t start = 0;
  auto flush_to = [&](std::size_t i) { out.append(m.data() + start, i - start); };
  for (std::size_t i = 0; i < m.size(); ++i) {
    auto c = static_cast<unsigned char>(m[i]);
    if ((c >= 0x20 && c < 0x7f) || c == '\t') continue;
    std::size_t len = 0;
    unsigned cp = 0;
    if (c < 0x20 || c == 0x7f) {
      len = 1;
      cp = c;
    } else if (c == 0xC2 && i + 1 < m.size() && static_cast<unsigned char>(m[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(m[i + 1]) <= 0x9F) {
      len = 2;
      cp = static_cast<unsigned char>(m[i + 1]);
    } else if (c == 0xE2 && i + 2 < m.size() && static_cast<unsigned char>(m[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(m[i + 2]) == 0xA8 || static_cast<unsigned char>(m[i + 2]) == 0xA9)) {
      len = 3;
      cp = static_cast<unsigned char>(m[i + 2]) == 0xA8 ? 0x2028 : 0x2029;
    } else {
      continue;
    }
    flush_to(i);
    if (cp == '\n') out.append("\\n");
    else if (cp == '\r') out.append("\\r");
    else fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp);
    i += len - 1;
    start = i + 1;
  }
  flush_to(m.size());
}

}  // namespace

std::string_view level_text(Level level) noexcept { return kLevelText[static_cast<int>(level)]; }

// ---------------------------------------------------------------------------
// Filter

std::optional<Filter> Filter::try_parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (d.empty()) continue;

    if (auto lvl = parse_level(d)) {
      f.global_ = *lvl;  // a later bare level replaces an earlier one
      continue;
    }
    // [target][\[span\]] in either order, at most two parts, then "=level" or nothing.
    std::optional<std::string_view> target;
    bool span = false;
    std::size_t i = 0;
    int parts = 0;
    while (parts < 2 && i < d.size()) {
      if (d[i] == '[') {
        auto close = d.find(']', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        span = true;
        i = close + 1;
      } else if (target_char(d[i])) {
        std::size_t j = i;
        while (j < d.size() && target_char(d[j])) ++j;
        target = d.substr(i, j - i);
        i = j;
      } else {
        break;
      }
      ++parts;
    }
    if (parts == 0) return std::nullopt;
    int level = 5;
    if (i < d.size()) {
      if (d[i] != '=') return std::nullopt;
      std::string_view rest = d.substr(i + 1);
      if (!rest.empty()) {
        auto lvl = parse_level(rest);
        if (!lvl) return std::nullopt;
        level = *lvl;
      }
    }
    // A directive for a span only applies to events inside that span; events
    // here carry no spans, so it admits nothing.
    if (span) continue;
    if (!target) {
      f.global_ = level;
      continue;
    }
    auto same = std::find_if(f.targets_.begin(), f.targets_.end(),
                             [&](const target_directive& t) { return t.target == *target; });
    if (same != f.targets_.end()) same->level = level;
    else f.targets_.push_back({std::string(*target), level});
  }
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const target_directive& a, const target_directive& b) { return a.target.size() > b.target.size(); });
  f.max_level_ = f.global_.value_or(0);
  for (const auto& t : f.targets_) f.max_level_ = std::max(f.max_level_, t.level);
  return f;
}

Filter Filter::parse(std::string_view text) {
  if (auto f = try_parse(text)) return std::move(*f);
  return *try_parse("info");
}

int Filter::level_for(std::string_view target) const noexcept {
  for (const auto& d : targets_) {
    const std::string& t = d.target;
    if (target.size() < t.size() || target.compare(0, t.size(), t) != 0) continue;
    if (target.size() == t.size() || target.substr(t.size(), 2) == "::") return d.level;
  }
  return global_.value_or(0);
}

// ---------------------------------------------------------------------------
// The file writer: a bounded queue of lines (many producers, one consumer) and
// the thread that writes them to the day's file.

struct Guard::writer {
  struct slot {
    std::atomic<std::size_t> seq;
    std::int64_t day = 0;
    std::string line;
  };

  writer(std::string dir, std::string prefix, int fd, std::int64_t day)
      : slots(new slot[kQueueCapacity]), dir_(std::move(dir)), prefix_(std::move(prefix)), fd_(fd), day_(day) {
    for (std::size_t i = 0; i < kQueueCapacity; ++i) slots[i].seq.store(i, std::memory_order_relaxed);
  }

  ~writer() {
    shutdown(std::chrono::hours(24));
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  void start() { thread_ = std::thread([this] { run(); }); }

  // Never waits: a full queue (or a stopped writer) drops the line.
  void push(std::int64_t day, std::string&& line) noexcept {
    if (closed_.load(std::memory_order_relaxed)) return;
    std::size_t pos = head_.load(std::memory_order_relaxed);
    slot* s;
    for (;;) {
      s = &slots[pos % kQueueCapacity];
      std::size_t seq = s->seq.load(std::memory_order_acquire);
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
    s->seq.store(pos + 1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) wake();
  }

  std::size_t queued() const noexcept {
    return head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_relaxed);
  }

  // Tells the thread to write what is queued and stop; waits at most `wait`.
  void shutdown(std::chrono::steady_clock::duration wait) noexcept {
    closed_.store(true);
    stop_.store(true);
    wake();
    if (!thread_.joinable()) return;
    std::unique_lock lock(m_);
    if (cv_.wait_for(lock, wait, [&] { return finished_; }) && thread_.joinable()) {
      lock.unlock();
      thread_.join();
    }
  }

  std::unique_ptr<slot[]> slots;
  std::atomic<bool> paused{false};

 private:
  void wake() noexcept {
    wake_seq_.fetch_add(1, std::memory_order_seq_cst);
    wake_seq_.notify_one();
  }

  bool pop(std::int64_t& day, std::string& line) noexcept {
    std::size_t t = tail_.load(std::memory_order_relaxed);
    slot& s = slots[t % kQueueCapacity];
    if (s.seq.load(std::memory_order_acquire) != t + 1) return false;
    day = s.day;
    line = std::move(s.line);
    s.seq.store(t + kQueueCapacity, std::memory_order_release);
    tail_.store(t + 1, std::memory_order_relaxed);
    return true;
  }

  bool empty() const noexcept {
    std::size_t t = tail_.load(std::memory_order_relaxed);
    return slots[t % kQueueCapacity].seq.load(std::memory_order_seq_cst) != t + 1;
  }

  // A line of a later day opens that day's file; when that fails the lines
  // keep going to the current file.
  void roll_to(std::int64_t day) {
    day_ = day;
    std::string name = daily_file_name(prefix_, sys_clock::time_point(std::chrono::days(day)));
    std::filesystem::path path = dir_.empty() ? std::filesystem::path(name) : std::filesystem::path(dir_) / name;
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::create_directories(dir_, ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::string msg = fmt::format("Couldn't create writer for logs: {}\n", IoError::from_errno(errno).display());
      write_all(2, msg);
      return;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  void run() {
    std::string batch;
    batch.reserve(kWriteBatch + 4096);
    std::int64_t day = 0;
    std::string line;
    for (;;) {
      if (paused.load(std::memory_order_relaxed) && !stop_.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      bool got = false;
      while (batch.size() < kWriteBatch && pop(day, line)) {
        got = true;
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
      if (got) continue;
      if (stop_.load()) break;
      sleeping_.store(true, std::memory_order_seq_cst);
      std::uint32_t seen = wake_seq_.load(std::memory_order_seq_cst);
      if (empty() && !stop_.load()) wake_seq_.wait(seen, std::memory_order_seq_cst);
      sleeping_.store(false, std::memory_order_relaxed);
    }
    std::lock_guard lock(m_);
    finished_ = true;
    cv_.notify_all();
  }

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

namespace {

// ---------------------------------------------------------------------------
// The installed set-up

struct state {
  Filter filter;
  bool colour = true;
  int stdout_fd = 1;
  std::shared_ptr<Guard::writer> writer;
};

std::atomic<state*> g_state{nullptr};
// The most verbose level of the installed filter; 0 before set-up, so the
// first check of enabled() turns away everything.
std::atomic<int> g_max_level{0};

std::atomic<unsigned> g_next_thread_id{2};
thread_local unsigned t_thread_id = 0;

unsigned thread_number() noexcept {
  if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return t_thread_id;
}

bool colours_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return !(v != nullptr && *v != '\0' && valid_utf8(v));
}

}  // namespace

std::string daily_file_name(std::string_view file, std::chrono::system_clock::time_point day) {
  std::string date = date_text(floor_div(micros_of(day), kMicrosPerDay));
  if (file.empty()) return date;
  return std::string(file) + "." + date;
}

// ---------------------------------------------------------------------------
// Guard

Guard::Guard(Guard&& other) noexcept : writer_(std::move(other.writer_)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

Guard::~Guard() { release(); }

void Guard::release() noexcept {
  if (!writer_) return;
  // Handing over the stop request is immediate here, well within the 100 ms
  // the signal may take; the writer then gets its second to drain the queue.
  writer_->shutdown(kShutdownSignalWait + kFlushWait);
  writer_.reset();
}

// ---------------------------------------------------------------------------
// Set-up

result<Guard, std::string> setup(std::string_view filter, const std::optional<std::string>& file) {
  Options o;
  o.filter = filter;
  o.file = file;
  return setup(o);
}

result<Guard, std::string> setup(const Options& options) {
  if (g_state.load(std::memory_order_acquire) != nullptr)
    return fail(std::string(
        "failed to set global default subscriber: a global default trace dispatcher has already been set"));

  auto st = std::make_unique<state>();
  st->filter = Filter::parse(options.filter);
  st->colour = colours_from_env();
  st->stdout_fd = options.stdout_fd;

  if (options.file) {
    const std::string& value = *options.file;
    auto slash = value.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : value.substr(0, slash == 0 ? 1 : slash);
    std::string prefix = slash == std::string::npos ? value : value.substr(slash + 1);
    auto t = now().value_or(sys_clock::now());
    std::int64_t day = floor_div(micros_of(t), kMicrosPerDay);
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec)
        return fail(fmt::format("initializing rolling file appender failed: failed to create log directory: {}",
                                IoError::from_errno(ec.value()).display()));
    }
    std::string name = daily_file_name(prefix, t);
    std::string path = dir.empty() ? name : (std::filesystem::path(dir) / name).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
      return fail(fmt::format("initializing rolling file appender failed: failed to create initial log file: {}",
                              IoError::from_errno(errno).display()));
    st->writer = std::make_shared<Guard::writer>(std::move(dir), std::move(prefix), fd, day);
    st->writer->start();
  }

  t_thread_id = 1;
  unsigned expected = g_next_thread_id.load();
  while (expected < 2 && !g_next_thread_id.compare_exchange_weak(expected, 2)) {
  }

  Guard guard(st->writer);
  int max = st->filter.max_level();
  g_state.store(st.release(), std::memory_order_release);
  g_max_level.store(max, std::memory_order_release);
  return guard;
}

void set_clock(clock_fn clock) noexcept { g_clock.store(clock, std::memory_order_release); }

namespace test_hooks {

void reset() noexcept {
  g_max_level.store(0);
  state* s = g_state.exchange(nullptr);
  if (!s) return;
  if (s->writer) s->writer->shutdown(std::chrono::hours(24));
  delete s;
}

std::size_t queued_lines() noexcept {
  state* s = g_state.load(std::memory_order_acquire);
  return s && s->writer ? s->writer->queued() : 0;
}

void pause_writer(bool paused) noexcept {
  state* s = g_state.load(std::memory_order_acquire);
  if (s && s->writer) s->writer->paused.store(paused);
}

}  // namespace test_hooks

// ---------------------------------------------------------------------------
// Events

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  const state* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return false;
  if (!s->filter.has_targets()) return true;
  return s->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  const state* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  auto lvl = static_cast<int>(level);
  if (lvl < 1 || lvl > 5) return;

  thread_local std::string line;
  line.clear();
  const bool colour = s->colour;

  std::int64_t day = -1;
  if (colour) line.append(kDim);
  if (auto t = now()) day = append_timestamp(line, *t);
  else line.append("<unknown time>");
  if (colour) line.append(kReset);
  line.push_back(' ');

  if (colour) line.append(kLevelColour[lvl]);
  line.append(kLevelText[lvl]);
  if (colour) line.append(kReset);
  line.push_back(' ');

  // The thread id goes to standard output only; the file line leaves it out.
  std::size_t tid_begin = line.size();
  unsigned id = thread_number();
  line.append("ThreadId(");
  if (id < 10) line.push_back('0');
  line.append(fmt::format_int(id).c_str());
  line.append(") ");
  std::size_t tid_end = line.size();

  if (colour) {
    line.append(kDim).append(target).append(kReset);
    line.append(kDim).append(":").append(kReset);
  } else {
    line.append(target).push_back(':');
  }
  line.push_back(' ');
  append_escaped(line, message);
  line.push_back('\n');

  write_all(s->stdout_fd, line);

  if (s->writer) {
    std::string file_line;
    file_line.reserve(line.size() - (tid_end - tid_begin));
    file_line.append(line, 0, tid_begin).append(line, tid_end, std::string::npos);
    s->writer->push(day, std::move(file_line));
  }
}

}  // namespace tollmark::logging
