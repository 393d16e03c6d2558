#pragma once
// The streaming flow in-process: an application state on a multi-threaded io_context, the log
// lines it writes, every trace it records, and (on demand) an HTTP server whose chat route
// hands each request to stream_chat_completion.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chat/remote_request.hpp"
#include "chat/state_harness.hpp"
#include "chat/stream.hpp"
#include "http/json_body.hpp"
#include "http/listener.hpp"
#include "logging/log.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"
#include "records/chat.hpp"
#include "state/state.hpp"
#include "trace/sink.hpp"

namespace tollmark::chat::stream_test {

namespace net = boost::asio;
using namespace std::chrono_literals;

using test::LogCapture;

using tollmark::test::RecordingSink;

// What pulling a streamed body to its end gave.
struct Pulled {
  std::string body;
  std::size_t chunks = 0;
  std::optional<std::string> failure;  // the stream failed (the answer would end abnormally)
};

inline net::awaitable<Pulled> pull_all(http::BodySource& source) {
  Pulled p;
  for (;;) {
    auto next = co_await source.next();
    if (!next) {
      p.failure = next.error().message;
      co_return p;
    }
    if (!*next) co_return p;
    p.body += **next;
    ++p.chunks;
  }
}

// A streamed request with one user message.
inline ChatCompletionRequest chat_request(std::string model, std::string user_text) {
  ChatCompletionRequest r = tollmark::test::user_request(std::move(model), std::move(user_text));
  r.stream = true;
  return r;
}

class StreamHarness {
 public:
  explicit StreamHarness(Config config, unsigned threads = 2) : work_(ioc_.get_executor()) {
    state_ = std::make_shared<AppState>(tollmark::test::make_test_state(std::move(config), ioc_.get_executor(), sink_));
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~StreamHarness() {
    server_.reset();
    work_.reset();
    // Let detached work (probes, trace records, cancelled transfers) settle, then stop.
    std::this_thread::sleep_for(20ms);
    ioc_.stop();
    for (auto& t : threads_) t.join();
    state_.reset();
  }
  StreamHarness(const StreamHarness&) = delete;
  StreamHarness& operator=(const StreamHarness&) = delete;

  result<http::Response, AppError> call(ChatCompletionRequest request,
                                        std::optional<std::string> authorization = std::nullopt,
                                        bool skip = false) {
    using Answer = result<http::Response, AppError>;
    auto f = net::co_spawn(
        ioc_,
        [&]() -> net::awaitable<std::optional<Answer>> {
          co_return co_await stream_chat_completion(*state_, std::move(request), std::move(authorization), skip);
        },
        net::use_future);
    return *f.get();
  }

  // Pulls the answer's body to its end on the runtime and then drops it there.
  Pulled pull(http::Response& response) {
    auto source = std::shared_ptr<http::BodySource>(std::move(response.stream));
    auto f = net::co_spawn(
        ioc_,
        [source]() -> net::awaitable<Pulled> {
          Pulled p = co_await pull_all(*source);
          co_return p;
        },
        net::use_future);
    Pulled p = f.get();
    drop(std::move(source));
    return p;
  }
  // Releases a body source on a thread of the runtime.
  void drop(std::shared_ptr<http::BodySource> source) {
    std::promise<void> done;
    net::post(ioc_, [&] {
      source.reset();
      done.set_value();
    });
    done.get_future().get();
  }

  // Serves `/v1/chat/completions` on 127.0.0.1: the body read as a chat request and handed to
  // the streaming flow with the request's client authorization. Returns the port.
  unsigned short serve() {
    auto state = state_;
    std::vector<http::Route> routes = {
        {"/v1/chat/completions", http::any_method,
         [state](http::Request r) -> net::awaitable<http::Response> {
           auto parsed = read_chat_completion_request(r.body);
           if (!parsed) co_return http::text_response(400, "bad request");
           auto answer = co_await stream_chat_completion(*state, std::move(*parsed),
                                                         client_authorization(r.headers), false);
           if (answer) co_return std::move(*answer);
           AppErrorAnswer e = std::move(answer).error().into_answer();
           http::Response res(e.status);
           res.add_header("content-type", e.content_type);
           res.body = std::move(e.body);
           co_return res;
         },
         http::json_body()},
    };
    server_.emplace(std::move(routes));
    return server_->port();
  }

  const AppState& state() const { return *state_; }
  net::io_context& context() { return ioc_; }
  std::vector<RequestTrace> traces() const { return sink_->traces(); }
  bool wait_for_traces(std::size_t n, std::chrono::milliseconds timeout = 5s) const {
    return sink_->wait_for(n, timeout);
  }
  Stats stats() const { return *state_->stats->read([](const Stats& s) { return s; }); }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<RecordingSink> sink_;
  std::vector<std::thread> threads_;
  std::optional<test::TestServer> server_;  // stopped first: its handlers use the state
};

}  // namespace tollmark::chat::stream_test
