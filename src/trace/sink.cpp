/*
 * Puts finished traces into the shared statistics, either inline through StatsRecorder or in a
 * detached coroutine that record_trace_task starts.
 */
#include "trace/sink.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "logging/task_failure.hpp"

namespace tollmark {
namespace {

// Takes both arguments by value so that they live in the coroutine frame: the caller may have
// returned long before the record runs.
boost::asio::awaitable<void> run_record(std::shared_ptr<TraceSink> sink, RequestTrace trace) {
  co_await sink->record(std::move(trace));
}

}  // namespace

boost::asio::awaitable<void> StatsRecorder::record(RequestTrace trace) {
  record_now(trace);
  co_return;
}

void StatsRecorder::record_now(const RequestTrace& trace) {
  stats_->write([&](Stats& s) { s.apply(trace); });
}

void record_trace_task(const boost::asio::any_io_executor& executor, std::shared_ptr<TraceSink> sink,
                       RequestTrace trace) {
  boost::asio::co_spawn(executor, run_record(std::move(sink), std::move(trace)),
                        logging::on_task_failure(logging::kTarget, "Trace record task"));
}

}  // namespace tollmark
