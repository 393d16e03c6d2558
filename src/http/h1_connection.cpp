// The HTTP/1.1 connection's time limit for a request head, and its closing paths.

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "http/h1_connection.hpp"

namespace tollmark::http::detail::h1 {

namespace {

// Ends the connection after a last answer. Bytes the client is still sending (an unread body)
// are read and dropped for a short while first: closing with unread data would send a reset,
// and the client could lose the answer.
net::awaitable<void> linger_close(beast::tcp_stream& stream, bool peer_ended) {
  error_code ec;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  if (peer_ended) {  // nothing more will come
    stream.close();
    co_return;
  }
  stream.expires_after(std::chrono::seconds(2));
  char sink[16 * 1024];
  for (std::size_t total = 0; total < 8 * 1024 * 1024;) {
    auto [rec, n] = co_await stream.async_read_some(net::buffer(sink), use_tuple);
    if (rec) break;
    total += n;
  }
  stream.close();
}

// A bare protocol-level answer (400, 431) after which the connection closes.
net::awaitable<void> write_and_close(beast::tcp_stream& stream, unsigned status, bool peer_ended) {
  stream.expires_never();
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
  res.content_length(0);
  res.keep_alive(false);
  auto [ec, n] = co_await bhttp::async_write(stream, res, use_tuple);
  if (!ec) co_await linger_close(stream, peer_ended);
}

void arm_head_timer(const std::shared_ptr<Connection>& c) {
  c->timer_armed = true;
  c->timer_expiry = c->head_deadline;
  const std::uint64_t generation = ++c->timer_generation;
  c->head_timer.expires_at(c->head_deadline);  // cancels a wait still pending: it is stale
  c->head_timer.async_wait([c, generation](error_code ec) {
    std::lock_guard lock(c->mutex);
    if (generation != c->timer_generation) return;
    c->timer_armed = false;
    if (ec || c->finished || !c->reading_head) return;  // no head awaited: the next one re-arms
    if (std::chrono::steady_clock::now() < c->head_deadline) {
      arm_head_timer(c);
      return;
    }
    // Time is up while the session waits for a head. Shutting the receiving side makes its
    // read (pending or about to start) see the end of the stream; the session then closes.
    ::shutdown(c->stream.socket().native_handle(), SHUT_RD);
  });
}

// Runs `task` on a strand of the connection's executor and waits for it.
net::awaitable<void> on_strand(Connection& c, net::awaitable<void> task) {
  auto strand = net::make_strand(c.stream.get_executor());
  co_await net::co_spawn(strand, std::move(task), net::use_awaitable);
}

}  // namespace

// True for a malformed request (as opposed to a vanished peer or a time-out).
bool is_parse_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_buffer;
}

// Starts (or, with `tighten`, only brings forward) the head deadline.
void set_head_deadline(const std::shared_ptr<Connection>& c, std::chrono::steady_clock::time_point deadline,
                       bool tighten) {
  std::lock_guard lock(c->mutex);
  if (tighten && deadline >= c->head_deadline) return;
  c->head_deadline = deadline;
  c->reading_head = true;
  if (!c->timer_armed || deadline < c->timer_expiry) arm_head_timer(c);
}

void stop_head_clock(Connection& c) {
  std::lock_guard lock(c.mutex);
  c.reading_head = false;
}

// The closing paths arm the stream's own timer, whose handler closes the socket: on a strand.
net::awaitable<void> refuse(Connection& c, unsigned status) {
  auto task = write_and_close(c.stream, status, c.peer_ended);
  co_await on_strand(c, std::move(task));
}
net::awaitable<void> linger(Connection& c) {
  auto task = linger_close(c.stream, c.peer_ended);
  co_await on_strand(c, std::move(task));
}

}  // namespace tollmark::http::detail::h1
