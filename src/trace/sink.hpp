#pragma once
// Where finished request traces go. The one sink, StatsRecorder, folds them into the shared
// statistics.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "trace/request_trace.hpp"
#include "trace/stats.hpp"

namespace tollmark {

// Shared by every handler and task; may be called from any worker thread at once.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Takes a finished trace. Non-streaming handlers co_await it before they answer; the
  // stream relay hands it to record_trace_task instead.
  virtual boost::asio::awaitable<void> record(RequestTrace trace) = 0;
};

class StatsRecorder final : public TraceSink {
 public:
  explicit StatsRecorder(std::shared_ptr<SharedStats> stats) : stats_(std::move(stats)) {}

  // Does all its work when first resumed and never suspends.
  boost::asio::awaitable<void> record(RequestTrace trace) override;

  // The same update, done synchronously: takes the write lock, skips silently when the lock
  // is poisoned, folds the trace in. An exception during the update poisons the lock and is
  // passed on.
  void record_now(const RequestTrace& trace);

 private:
  std::shared_ptr<SharedStats> stats_;
};

// Records `trace` through `sink` in a detached task on `executor`. The task holds its own
// reference to the sink until the record is done. Nobody waits for it; an exception that
// escapes the record is logged.
void record_trace_task(const boost::asio::any_io_executor& executor, std::shared_ptr<TraceSink> sink,
                       RequestTrace trace);

}  // namespace tollmark
