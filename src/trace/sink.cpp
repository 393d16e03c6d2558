#include "trace/sink.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "logging/log.hpp"

namespace tollmark {
namespace {

boost::asio::awaitable<void> run_record(std::shared_ptr<TraceSink> sink, RequestTrace trace) {
  co_await sink->record(std::move(trace));
}

void log_task_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logging::error(logging::kTarget, "Trace record task failed: {}", ex.what());
  } catch (...) {
    logging::error(logging::kTarget, "Trace record task failed: unknown exception");
  }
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
  boost::asio::co_spawn(executor, run_record(std::move(sink), std::move(trace)), log_task_failure);
}

}  // namespace tollmark
