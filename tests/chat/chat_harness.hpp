#pragma once
// The chat handler in-process: an application state built from a configuration, its client
// running on a thread of its own, and every recorded trace kept for the test to look at.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat/handler.hpp"
#include "chat/state_harness.hpp"
#include "state/state.hpp"

namespace tollmark::chat::test {

using Answer = result<http::Response, AppError>;

// co_spawn hands a default-constructed value to a failing handler: wrap the answer.
inline boost::asio::awaitable<std::optional<Answer>> call_handler(const AppState& state, http::HeaderList headers,
                                                                  ChatCompletionRequest request) {
  auto answer = co_await chat_completions(state, std::move(headers), std::move(request));
  co_return std::optional<Answer>(std::move(answer));
}

class ChatHarness {
 public:
  explicit ChatHarness(Config config) : work_(ioc_.get_executor()) {
    state_ = std::make_unique<AppState>(tollmark::test::make_test_state(std::move(config), ioc_.get_executor(), sink_));
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ChatHarness() {
    work_.reset();
    state_.reset();
    ioc_.stop();
    thread_.join();
  }
  ChatHarness(const ChatHarness&) = delete;
  ChatHarness& operator=(const ChatHarness&) = delete;

  Answer call(http::HeaderList headers, ChatCompletionRequest request) {
    auto f = boost::asio::co_spawn(ioc_, call_handler(*state_, std::move(headers), std::move(request)),
                                   boost::asio::use_future);
    return *f.get();
  }

  const AppState& state() const { return *state_; }
  std::vector<RequestTrace> traces() const { return sink_->traces(); }
  std::uint64_t requests_processed() const { return state_->requests_processed->load(); }
  Stats stats() const { return *state_->stats->read([](const Stats& s) { return s; }); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::unique_ptr<AppState> state_;
  std::shared_ptr<tollmark::test::RecordingSink> sink_;
  std::thread thread_;
};

}  // namespace tollmark::chat::test
