#pragma once
// One request in flight: its curl easy handle, the head and body chunks handed to the reader,
// the bounded body buffer that pauses the transfer, and the waits of the reader.
//
// The strand side (curl's callbacks, the engine) and the reader's side (send(), Body) meet
// under the transfer's mutex; the reader waits through wait().

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "client/client_error.hpp"
#include "client/header_lines.hpp"
#include "client/http_client.hpp"
#include "client/proxy.hpp"

namespace tollmark::client::detail {

class Engine;

// Settings every transfer of a client is built with.
struct TransferSettings {
  ClientOptions options;
  ProxySettings proxy;
  CURLSH* share = nullptr;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Engine> engine, Request request, std::shared_ptr<const TransferSettings> settings);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Builds the easy handle (caller's thread). Fails on a request that cannot be sent.
  std::optional<ClientError> setup();

  // Completes when the reader has something to take (head, chunk, end or failure), with
  // operation_aborted when the waiting coroutine was cancelled.
  template <class Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) { self->start_wait(std::move(handler)); }, token);
  }

  // Result of looking at the reader's side of the state.
  struct End {};
  using Taken = std::variant<std::monostate, std::string, End, ClientError>;

  // Head phase: the head (with the body), the failure, or nothing yet.
  std::variant<std::monostate, ResponseHead, ClientError> take_head();
  // Body phase: a chunk (all chunks buffered when `all`), the end, the failure, or nothing yet.
  Taken take_chunk(bool all);

  void cancel();
  bool cancel_requested();
  const std::string& url() const { return url_; }

 private:
  friend class Engine;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  void start_wait(Handler h);
  void cancel_wait(std::uint64_t gen);
  bool ready_locked() const { return finished_ || (reading_body_ ? !chunks_.empty() : head_ready_); }
  void notify_locked(std::unique_lock<std::mutex>& lk);
  void maybe_resume_locked();

  // Strand side, called from curl.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp);
  void header_line(std::string_view line);
  void deliver_head();
  void arm_deadline();
  ClientError classify(CURLcode code);

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const TransferSettings> settings_;
  std::string method_;
  std::string url_;
  std::string body_;
  text::HeaderList request_headers_;
  std::chrono::steady_clock::time_point started_;  // when send() was called: the total time-out's start
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];

  // Strand only.
  bool attached_ = false;
  bool done_on_strand_ = false;
  bool head_delivered_ = false;
  bool notify_due_ = false;  // in the engine's list of readers to wake
  HeaderLines pending_headers_;
  // The total time-out as a timer of our own, armed when a redirect is followed: curl measures
  // a new hop's connect phase against the total from that hop's start, not the request's.
  std::unique_ptr<boost::asio::steady_timer> deadline_;

  // Shared between the strand and the reader, under mu_.
  std::mutex mu_;
  bool head_ready_ = false;
  bool reading_body_ = false;
  ResponseHead head_;
  std::deque<std::string> chunks_;
  std::size_t buffered_ = 0;
  bool paused_ = false;
  bool resume_posted_ = false;
  bool cancel_requested_ = false;
  bool finished_ = false;
  std::optional<ClientError> error_;
  Handler waiter_;
  std::uint64_t wait_gen_ = 0;
};

}  // namespace tollmark::client::detail
