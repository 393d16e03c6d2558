#pragma once
// What the chat and streaming harnesses share: an application state built from a configuration
// for in-process tests, a trace sink that keeps every trace, and a one-message chat request.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "records/chat.hpp"
#include "state/state.hpp"
#include "support/proxy_environment.hpp"
#include "trace/sink.hpp"

namespace tollmark::test {

// Keeps a copy of each trace and folds it into the statistics as the real sink does.
class RecordingSink final : public TraceSink {
 public:
  explicit RecordingSink(std::shared_ptr<SharedStats> stats) : recorder_(std::move(stats)) {}
  boost::asio::awaitable<void> record(RequestTrace trace) override {
    recorder_.record_now(trace);
    {
      std::lock_guard lock(mutex_);
      traces_.push_back(std::move(trace));
    }
    cv_.notify_all();
    co_return;
  }
  std::vector<RequestTrace> traces() const {
    std::lock_guard lock(mutex_);
    return traces_;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return traces_.size() >= n; });
  }

 private:
  StatsRecorder recorder_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<RequestTrace> traces_;
};

// The application state for `config`, bound to 127.0.0.1:0 and with a RecordingSink as its
// trace sink. Loopback fakes only: the proxy variables of the test environment are cleared.
// Throws when the configuration is refused.
inline AppState make_test_state(Config config, const boost::asio::any_io_executor& executor,
                                std::shared_ptr<RecordingSink>& sink) {
  clear_proxy_environment();
  config.server.bind = "127.0.0.1:0";
  auto server = Server::make(std::move(config), executor);
  if (!server) throw std::runtime_error("state could not be built: " + server.error().display());
  AppState state = std::move(server->state);
  sink = std::make_shared<RecordingSink>(state.stats);
  state.trace_sink = sink;
  return state;
}

// A request with one user message.
inline ChatCompletionRequest user_request(std::string model, std::string user_text) {
  ChatMessage m;
  m.role = Role::User;
  m.content.value = std::move(user_text);
  ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages.push_back(std::move(m));
  return r;
}

}  // namespace tollmark::test
