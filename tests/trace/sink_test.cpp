/*
 * Checks the path by which a finished trace reaches a sink: record returns a coroutine, and
 * record_trace_task starts one on an executor without the caller waiting. StatsRecorder adds the
 * trace to shared statistics, and a small counting sink shows lifetime and failure handling. With
 * an io_context nothing runs until io.run(), so the tests can look at the state before and after;
 * the last test uses a thread pool instead.
 */
#include "trace/sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "support/log_capture.hpp"

namespace tollmark {
namespace {

namespace asio = boost::asio;

// Counts the records it receives; optionally throws instead.
class CountingSink : public TraceSink {
 public:
  // The counter is held by reference, so it must outlive the sink and any task that still owns the
  // sink.
  explicit CountingSink(std::atomic<int>& count, bool fail = false) : count_(count), fail_(fail) {}
  asio::awaitable<void> record(RequestTrace trace) override {
    // As this is a coroutine, the throw happens when it is driven, not when record is called. An
    // empty model selects the exact text that the log test looks for.
    if (fail_) throw std::runtime_error(trace.model.empty() ? "sink broke" : "sink broke on a trace");
    count_.fetch_add(1);
    co_return;
  }

 private:
  std::atomic<int>& count_;
  bool fail_;
};

TEST(StatsRecorderTest, AwaitedRecordUpdatesStats) {
  auto shared = Stats::new_shared();
  std::shared_ptr<TraceSink> sink = std::make_shared<StatsRecorder>(shared);
  asio::io_context io;
  auto trace = RequestTrace::make("m", false, false);
  trace.kind = TraceKind::RemoteNonStream;
  trace.prompt_tokens = 4;
  auto done = asio::co_spawn(io, sink->record(std::move(trace)), asio::use_future);
  io.run();
  // The work is finished after io.run(), so get does not block; it would rethrow an exception from
  // record.
  done.get();
  // Two counters are packed in one number: 1 request times 100 plus 4 input tokens is 104.
  EXPECT_EQ(shared->read([](const Stats& s) { return s.remote_requests * 100 + s.remote_input_tokens; }), 104u);
}

TEST(StatsRecorderTest, RecordIsLazyUntilDriven) {
  auto shared = Stats::new_shared();
  StatsRecorder rec(shared);
  auto trace = RequestTrace::make("m", false, false);
  trace.kind = TraceKind::LocalNonStream;
  // Calling record only creates the suspended coroutine; the count stays 0 until io.run() drives
  // it.
  auto op = rec.record(trace);
  EXPECT_EQ(shared->read([](const Stats& s) { return s.llm_requests; }), 0u);
  asio::io_context io;
  asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  EXPECT_EQ(shared->read([](const Stats& s) { return s.llm_requests; }), 1u);
}

TEST(RecordTraceTaskTest, TaskKeepsSinkAliveUntilDone) {
  std::atomic<int> count{0};
  std::weak_ptr<TraceSink> watch;
  asio::io_context io;
  {
    auto sink = std::make_shared<CountingSink>(count);
    watch = sink;
    // The sink goes in as a shared pointer, and the local one dies with this block, before the
    // task has run.
    record_trace_task(io.get_executor(), sink, RequestTrace::make("m", true, false));
  }
  EXPECT_FALSE(watch.expired());  // the pending task holds the only reference
  EXPECT_EQ(count.load(), 0);
  io.run();
  EXPECT_EQ(count.load(), 1);
  // Once finished, the task must let go of the sink, or each recorded trace would keep one alive.
  EXPECT_TRUE(watch.expired());
}

TEST(RecordTraceTaskTest, FailingRecordIsContained) {
  std::atomic<int> count{0};
  asio::io_context io;
  // The failing task is queued first, so the count of 1 shows that its exception stops neither the
  // loop nor the next task.
  record_trace_task(io.get_executor(), std::make_shared<CountingSink>(count, true), RequestTrace::make("m", true, false));
  record_trace_task(io.get_executor(), std::make_shared<CountingSink>(count), RequestTrace::make("m", true, false));
  EXPECT_NO_THROW(io.run());
  EXPECT_EQ(count.load(), 1);
}

TEST(RecordTraceTaskTest, FailingRecordIsLoggedAsAnError) {
  test::LogCapture log("warn");
  std::atomic<int> count{0};
  asio::io_context io;
  record_trace_task(io.get_executor(), std::make_shared<CountingSink>(count, true), RequestTrace::make("", true, false));
  io.run();
  const auto lines = log.lines_with("Trace record task failed: sink broke");
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
}

TEST(RecordTraceTaskTest, ManyTasksOnManyThreadsGiveExactTotals) {
  auto shared = Stats::new_shared();
  std::shared_ptr<TraceSink> sink = std::make_shared<StatsRecorder>(shared);
  asio::thread_pool pool(4);
  constexpr int kTasks = 5000;
  const std::optional<std::string> profile("p");
  for (int i = 0; i < kTasks; ++i) {
    auto t = RequestTrace::make("m", true, false);
    t.kind = TraceKind::RemoteStream;
    t.prompt_tokens = 2;
    t.completion_tokens = 1;
    t.profile = profile;
    // Pool threads may already run earlier tasks while this loop adds more, so updates to the
    // shared statistics really compete.
    record_trace_task(pool.get_executor(), sink, std::move(t));
  }
  // join waits for the queued tasks; reading the totals before it could miss some.
  pool.join();
  auto got = shared->read([](const Stats& s) {
    return std::vector<std::uint64_t>{s.remote_stream_requests, s.remote_stream_input_tokens,
                                      s.remote_stream_output_tokens, s.per_model.at("m").stream_requests,
                                      s.per_profile.at("p").input_tokens};
  });
  ASSERT_TRUE(got.has_value());
  // Each trace adds 1 request, 2 input tokens and 1 output token, so 5000 traces give 5000, 10000
  // and 5000. A single lost update would change a sum.
  EXPECT_EQ(*got, (std::vector<std::uint64_t>{kTasks, 2 * kTasks, kTasks, kTasks, 2 * kTasks}));
}

}  // namespace
}  // namespace tollmark
