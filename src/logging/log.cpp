/*
 * Holds the process-wide logging state and carries each event from the level test to standard
 * output and the file queue. setup() builds a State, starts its file writer if one is configured,
 * and publishes the pointer before the level that opens the gate. emit() formats a line once,
 * writes it out directly, and queues a copy without the thread id. The Guard and the State share
 * the writer, so it outlives the Guard but drops lines once the Guard has shut it down.
 */
#include "logging/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "errors/fd.hpp"
#include "logging/file_writer.hpp"
#include "logging/format.hpp"
#include "text/utf8.hpp"

namespace tollmark::logging {

namespace {

using SysClock = std::chrono::system_clock;

// ---------------------------------------------------------------------------
// Clock

std::atomic<ClockFn> g_clock{nullptr};

// An installed clock's nullopt is passed on as it is, with no fallback to the system clock.
std::optional<SysClock::time_point> now() noexcept {
  if (auto c = g_clock.load(std::memory_order_acquire)) return c();
  return SysClock::now();
}

// ---------------------------------------------------------------------------
// The installed set-up

struct State {
  Filter filter;
  bool colour = true;
  int stdout_fd = 1;
  std::shared_ptr<FileWriter> writer;
};

std::atomic<State*> g_state{nullptr};
// The most verbose level of the installed filter; 0 before set-up, so the
// first check of enabled() turns away everything.
std::atomic<int> g_max_level{0};

// Starts at 2 because 1 is kept for the thread that calls setup(). Other threads get a number at
// their first event, so the numbers follow the order of first logging.
std::atomic<unsigned> g_next_thread_id{2};
thread_local unsigned t_thread_id = 0;

unsigned thread_number() noexcept {
  if (t_thread_id == 0) t_thread_id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return t_thread_id;
}

bool colours_from_env() {
  const char* v = std::getenv("NO_COLOR");
  // An empty or invalid UTF-8 value counts as unset and leaves colours on.
  return !(v != nullptr && *v != '\0' && text::utf8_valid(v));
}

}  // namespace

// ---------------------------------------------------------------------------
// Guard

Guard::Guard(Guard&& other) noexcept : writer_(std::move(other.writer_)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // The writer already held is flushed and stopped before the new one is taken over; this can
    // block for up to 1.1 s.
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

  auto st = std::make_unique<State>();
  st->filter = Filter::parse(options.filter);
  st->colour = colours_from_env();
  st->stdout_fd = options.stdout_fd;

  if (options.file) {
    // With an unreadable clock the system time picks the first file, since a file name needs a
    // date.
    auto writer = FileWriter::open(*options.file, now().value_or(SysClock::now()));
    if (!writer) return fail(std::move(writer).error());
    st->writer = std::move(*writer);
    st->writer->start();
  }

  t_thread_id = 1;
  unsigned expected = g_next_thread_id.load();
  while (expected < 2 && !g_next_thread_id.compare_exchange_weak(expected, 2)) {
  }

  // Takes its share of the writer while st still owns the State; after release() below, st is
  // null.
  Guard guard(st->writer);
  int max = st->filter.max_level();
  g_state.store(st.release(), std::memory_order_release);
  // Stored after the state, so the gate in enabled() opens once there is a filter behind it.
  g_max_level.store(max, std::memory_order_release);
  return guard;
}

void set_clock(ClockFn clock) noexcept { g_clock.store(clock, std::memory_order_release); }

namespace test_hooks {

void reset() noexcept {
  // Closes the gate first, then detaches the state, and deletes it last. The long wait lets the
  // writer finish its queue.
  g_max_level.store(0);
  State* s = g_state.exchange(nullptr);
  if (!s) return;
  if (s->writer) s->writer->shutdown(std::chrono::hours(24));
  delete s;
}

std::size_t queued_lines() noexcept {
  State* s = g_state.load(std::memory_order_acquire);
  return s && s->writer ? s->writer->queued() : 0;
}

void pause_writer(bool paused) noexcept {
  State* s = g_state.load(std::memory_order_acquire);
  if (s && s->writer) s->writer->pause(paused);
}

}  // namespace test_hooks

// ---------------------------------------------------------------------------
// Events

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  const State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return false;
  // Without targets the maximum is the bare level itself, so the first test has already decided.
  if (!s->filter.has_targets()) return true;
  return s->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  const State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  auto lvl = static_cast<int>(level);
  // Keeps the level within the tables that append_line() indexes with it. The filter is not
  // consulted here: a direct call writes even an event that enabled() would turn away.
  if (lvl < 1 || lvl > 5) return;

  // One buffer per thread, cleared but not freed, so later events reuse its capacity.
  thread_local std::string line;
  line.clear();
  LineFields fields;
  fields.time = now();
  fields.level = level;
  fields.thread = thread_number();
  fields.target = target;
  fields.message = message;
  fields.colour = s->colour;
  const LineLayout layout = append_line(line, fields);

  write_all(s->stdout_fd, line);

  if (s->writer) {
    // The thread id goes to standard output only; the file line leaves it out.
    std::string file_line;
    file_line.reserve(line.size() - (layout.thread_end - layout.thread_begin));
    file_line.append(line, 0, layout.thread_begin).append(line, layout.thread_end, std::string::npos);
    // The file line is a separate string because push() moves it into the queue. Without a time,
    // layout.day is -1, which never makes the writer change files.
    s->writer->push(layout.day, std::move(file_line));
  }
}

}  // namespace tollmark::logging
