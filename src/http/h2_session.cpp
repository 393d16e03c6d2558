// HTTP/2 cleartext (prior knowledge) with nghttp2 driven through mem_recv/mem_send: this
// connection's coroutines own the socket, nghttp2's callbacks only touch buffers.
//
// One reader coroutine feeds the socket's bytes to nghttp2; one writer coroutine sends what
// nghttp2 has queued whenever it is woken; each request runs in a coroutine of its own. All of
// them share the connection's strand, so no locking is needed.
//
// The session's parts: the connection and its streams (h2_connection.hpp), the nghttp2
// callbacks (h2_callbacks), the request body budget (h2_budget) and the streams' coroutines
// (h2_stream). This file holds the reader, the writer and the idle limit.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "http/h2_connection.hpp"
#include "logging/task_failure.hpp"

namespace tollmark::http::detail::h2 {

net::awaitable<void> H2Connection::run(std::string received) {
  if (!start_session()) co_return;
  auto self = shared_from_this();
  net::co_spawn(socket_.get_executor(), writer(), [self](std::exception_ptr e) {
    if (!e) return;
    logging::on_task_failure(logging::kServerTarget, "HTTP/2 writer")(e);
    self->close_all();
  });
  net::co_spawn(socket_.get_executor(), idle_watch(), [self](std::exception_ptr e) {
    if (!e) return;
    logging::on_task_failure(logging::kServerTarget, "HTTP/2 idle watch")(e);
    self->close_all();
  });

  // After a GOAWAY nghttp2 wants to read no more; the writer closes once it is sent.
  std::vector<uint8_t> buf(16 * 1024);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(received.data());
  std::size_t n = received.size();
  for (;;) {
    ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
    if (rv < 0) break;
    wake_writer();
    if (closed_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
    auto [ec, got] = co_await socket_.async_read_some(net::buffer(buf), use_tuple);
    if (ec || closed_) break;
    data = buf.data();
    n = got;
  }
  close_all();
}

void H2Connection::wake_writer() {
  write_pending_ = true;
  write_wake_.cancel();
}

net::awaitable<void> H2Connection::writer() {
  auto self = shared_from_this();
  std::string out;
  while (!closed_) {
    if (!write_pending_) {
      write_wake_.expires_at(net::steady_timer::time_point::max());
      co_await write_wake_.async_wait(use_tuple);
      continue;
    }
    write_pending_ = false;
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        close_all();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out.size() >= 64 * 1024) {
        write_pending_ = true;  // more may be queued; come back after this write
        break;
      }
    }
    if (!out.empty()) {
      auto [ec, written] = co_await net::async_write(socket_, net::buffer(out), use_tuple);
      if (ec) {
        close_all();
        co_return;
      }
    }
    if (!write_pending_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      close_all();
      co_return;
    }
  }
}

void H2Connection::close_all() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  write_wake_.cancel();
  idle_timer_.cancel();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->drained.cancel();
    net::post(socket_.get_executor(), [s] { s->cancel.emit(net::cancellation_type::terminal); });
  }
  streams_.clear();
}

// A stream keeps the connection busy from its handler's start to its answer's last frame; a
// client that never finishes sending the request of a stream answered early does not.
bool H2Connection::busy() const {
  for (const auto& [id, s] : streams_)
    if (s->answered && !s->answer_sent) return true;
  return false;
}

// Closes the connection once no stream has been answered and no request frame has come in
// for the idle time: GOAWAY first, then the writer closes when it is sent. A stream whose
// request is still arriving keeps the connection only while its frames keep coming.
net::awaitable<void> H2Connection::idle_watch() {
  auto self = shared_from_this();
  while (!closed_) {
    idle_timer_.expires_at(last_activity_ + options_.idle_timeout);
    co_await idle_timer_.async_wait(use_tuple);
    if (closed_) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (busy()) {
      last_activity_ = now;
      continue;
    }
    if (now < last_activity_ + options_.idle_timeout) continue;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    wake_writer();
    co_return;
  }
}

}  // namespace tollmark::http::detail::h2

namespace tollmark::http::detail {

net::awaitable<void> serve_h2(net::ip::tcp::socket socket, std::string received, std::shared_ptr<const Router> router,
                              ServeOptions options) {
  auto connection = std::make_shared<h2::H2Connection>(std::move(socket), std::move(router), options);
  co_await connection->run(std::move(received));
}

}  // namespace tollmark::http::detail
