#pragma once
// The HTTP/2 connection and its streams, shared between the session's files (reader and writer,
// nghttp2 callbacks, body budget, streams). Internal to the http module.

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "http/session.hpp"

namespace tollmark::http::detail::h2 {

using boost::system::error_code;
using tcp = net::ip::tcp;

inline constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

struct H2Stream {
  explicit H2Stream(int32_t stream_id, const net::any_io_executor& ex) : id(stream_id), drained(ex) {}

  int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  bool head_request = false;
  const Route* route = nullptr;
  bool request_done = false;  // END_STREAM received
  bool answered = false;      // an answer is submitted, or the stream's coroutine gives it
  bool submitted = false;     // an answer head has gone to nghttp2
  bool answer_sent = false;   // the answer's last frame (END_STREAM) is written
  bool closed = false;        // nghttp2 closed the stream

  // Request body bytes held for the handler (see H2Connection::may_take): `taken` were
  // acknowledged to the client (window given back), `owed` are held and not yet acknowledged.
  std::size_t taken = 0;
  std::size_t owed = 0;

  // Answer body waiting for nghttp2's data provider.
  std::string out;
  std::size_t out_pos = 0;
  bool out_end = false;   // nothing follows `out`
  bool deferred = false;  // the provider is paused until resume_data
  net::steady_timer drained;  // woken when `out` is taken or the stream closes
  net::cancellation_signal cancel;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, std::shared_ptr<const Router> router, ServeOptions options)
      : socket_(std::move(socket)),
        router_(std::move(router)),
        options_(options),
        write_wake_(socket_.get_executor()),
        idle_timer_(socket_.get_executor()) {}

  ~H2Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  net::awaitable<void> run(std::string received);

 private:
  bool start_session();
  net::awaitable<void> writer();
  net::awaitable<void> idle_watch();
  bool busy() const;
  // Request bodies: which stream may have its bytes acknowledged, and paying what is owed.
  bool may_take(const H2Stream& s, std::size_t n) const;
  int32_t oldest_incomplete_body() const;
  void take(H2Stream& s, std::size_t n);
  void release(H2Stream& s);
  void pay_owed();
  void pay_owed_later();
  void on_stream_failed(H2Stream& s);
  net::awaitable<void> run_stream(std::shared_ptr<H2Stream> s);
  net::awaitable<void> stream_body(std::shared_ptr<H2Stream> s, std::unique_ptr<BodySource> source);
  void wake_writer();
  void close_all();
  void on_request_head(H2Stream& s);
  void on_request_end(H2Stream& s);
  // Submits the head and a bytes body; with `streamed` the body is fed later by stream_body.
  void submit(H2Stream& s, Response& response, bool streamed = false);
  void submit_status(H2Stream& s, unsigned status);

  H2Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // nghttp2 callbacks.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                           void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void* user);

  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  ServeOptions options_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  net::steady_timer write_wake_;
  bool write_pending_ = false;
  bool closed_ = false;

  // The idle limit: the last time a request frame came in or a stream closed.
  net::steady_timer idle_timer_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();

  // Request body bytes acknowledged and held, over all streams, and the part of them whose
  // request is complete (its handler holds them).
  std::size_t taken_ = 0;
  std::size_t taken_done_ = 0;
  std::size_t owed_ = 0;  // held and not yet acknowledged, over all streams
};

}  // namespace tollmark::http::detail::h2
