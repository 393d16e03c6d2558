// Cost of log events: a disabled event, and enabled events from 8 threads to
// standard output (/dev/null) and to the daily file, each against the same
// threads doing a plain write(2) of a preformatted line of the same length.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "logging/log.hpp"

namespace {

namespace logging = tollmark::logging;
namespace fs = std::filesystem;

constexpr std::string_view kMessage = "Forwarding to upstream: model=gpt-4o profile=default size=1234";

// What the logger writes for that message, colours included.
const std::string kLine =
    "\x1b[2m2026-01-02T03:04:05.678901Z\x1b[0m \x1b[32m INFO\x1b[0m ThreadId(03) "
    "\x1b[2mtollmark::server\x1b[0m\x1b[2m:\x1b[0m Forwarding to upstream: model=gpt-4o profile=default size=1234\n";

int g_devnull = -1;
int g_file_fd = -1;
std::optional<logging::Guard> g_guard;
fs::path g_dir;

void install(std::string_view filter, std::optional<std::string> file) {
  logging::test_hooks::reset();
  if (g_devnull < 0) g_devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logging::Options o;
  o.filter = filter;
  o.file = std::move(file);
  o.stdout_fd = g_devnull;
  auto g = logging::setup(o);
  if (!g) {
    std::fprintf(stderr, "%s\n", g.error().c_str());
    std::abort();
  }
  g_guard.emplace(std::move(*g));
}

void setup_info(const benchmark::State&) { install("info", std::nullopt); }
void setup_targets(const benchmark::State&) { install("warn,tollmark=debug,hyper=error", std::nullopt); }
void setup_file(const benchmark::State&) {
  g_dir = fs::temp_directory_path() / ("tollmark-log-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  install("info", (g_dir / "bench.log").string());
}
void setup_bare_file(const benchmark::State&) {
  g_dir = fs::temp_directory_path() / ("tollmark-log-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  if (g_devnull < 0) g_devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  g_file_fd = ::open((g_dir / "bare.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0644);
}
std::atomic<long> g_file_events{0};

void teardown(const benchmark::State&) {
  g_guard.reset();
  if (long emitted = g_file_events.exchange(0); emitted >= 100000) {
    // Every file line has the same length: the stdout line without its thread id.
    auto size = fs::file_size(std::filesystem::directory_iterator(g_dir)->path());
    auto per_line = kLine.size() - std::string_view("ThreadId(03) ").size();
    std::fprintf(stderr, "  file: %ld events, %ld lines written (%.1f%%), the rest dropped at a full queue\n", emitted,
                 static_cast<long>(size / per_line), 100.0 * static_cast<double>(size / per_line) / emitted);
  }
  logging::test_hooks::reset();
  if (g_file_fd >= 0) ::close(g_file_fd);
  g_file_fd = -1;
  if (!g_dir.empty()) fs::remove_all(g_dir);
  g_dir.clear();
}

void BM_DisabledEvent(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    logging::debug(logging::kServerTarget, "request {} model={}", ++i, "gpt-4o");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledEvent)->Setup(setup_info)->Teardown(teardown);

// Admitted by the highest level but refused by the target's directive.
void BM_DisabledEventByTarget(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    logging::info("hyper::proto", "request {} model={}", ++i, "gpt-4o");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledEventByTarget)->Setup(setup_targets)->Teardown(teardown);

void BM_DisabledEventBeforeSetup(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    logging::error(logging::kTarget, "request {}", ++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledEventBeforeSetup)->Setup(teardown);

// What reading the wall clock costs here (every enabled event reads it once).
void BM_ClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}
BENCHMARK(BM_ClockRead);

// Baseline: the same line, already formatted, one write(2) to /dev/null.
void BM_BareWriteDevNull(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::write(g_devnull, kLine.data(), kLine.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteDevNull)->Setup(setup_info)->Teardown(teardown)->Threads(1)->Threads(8)->UseRealTime();

void BM_EventToStdout(benchmark::State& state) {
  for (auto _ : state) logging::info(logging::kServerTarget, "{}", kMessage);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventToStdout)->Setup(setup_info)->Teardown(teardown)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: the same threads writing the line to a file themselves.
void BM_BareWriteFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(::write(g_file_fd, kLine.data(), kLine.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteFile)->Setup(setup_bare_file)->Teardown(teardown)->Threads(1)->Threads(8)->UseRealTime();

// Standard output (/dev/null) and the file through the writer thread.
// Teardown prints how many lines reached the file (the rest was dropped when
// the queue was full).
void BM_EventToStdoutAndFile(benchmark::State& state) {
  for (auto _ : state) logging::info(logging::kServerTarget, "{}", kMessage);
  state.SetItemsProcessed(state.iterations());
  g_file_events += static_cast<long>(state.iterations());
}
BENCHMARK(BM_EventToStdoutAndFile)->Setup(setup_file)->Teardown(teardown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
