// Reading an HTTP/1.1 request: the head (with its time limits and the refusals of a malformed
// one) and the body a route admitted.

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <tuple>

#include "http/h1_read.hpp"
#include "http/json_body.hpp"

namespace tollmark::http::detail::h1 {

// Reads the next request head into `parser`: from what the buffer holds (pipelined requests),
// then from the socket as needed. The head must start within the idle time and, once its first
// byte is in, be complete within the head time (`started`: when that first byte came, if it is
// already in the buffer). A malformed head is answered and the connection closed.
net::awaitable<Step> read_head(const std::shared_ptr<Connection>& conn, RequestParser& parser,
                               const ServeOptions& options, std::chrono::steady_clock::time_point started) {
  beast::flat_buffer& buffer = conn->buffer;
  bool begun = buffer.size() != 0;
  set_head_deadline(conn, begun ? started + options.head_timeout : std::chrono::steady_clock::now() + options.idle_timeout);
  error_code ec;
  for (;;) {
    if (buffer.size() != 0) {
      auto used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == bhttp::error::need_more)
        ec = {};
      else if (ec || parser.is_header_done())
        break;
      if (!begun) {
        // The head began with this read and is not complete yet.
        begun = true;
        set_head_deadline(conn, std::chrono::steady_clock::now() + options.head_timeout, true);
      }
    }
    error_code rec = net::error::eof;
    if (!conn->peer_ended) {
      std::size_t got = 0;
      std::tie(rec, got) =
          co_await conn->stream.socket().async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), use_tuple);
      buffer.commit(got);
    }
    if (rec == net::error::eof) {
      if (parser.got_some())
        parser.put_eof(ec);  // a head cut short: partial_message
      else
        ec = bhttp::error::end_of_stream;
      break;
    }
    if (rec) {
      ec = rec;
      break;
    }
  }
  stop_head_clock(*conn);
  if (ec == bhttp::error::header_limit) {
    co_await refuse(*conn, 431);
    co_return Step::Done;
  }
  if (is_parse_error(ec)) {
    co_await refuse(*conn, 400);
    co_return Step::Done;
  }
  if (ec) co_return Step::Done;  // end of stream, time-out, reset

  // A message framed two ways is a smuggling attempt, and a head without one valid Host
  // is malformed: refuse and close.
  if (parser.framed_twice() || parser.bad_host()) {
    co_await refuse(*conn, 400);
    co_return Step::Done;
  }
  // A coding this server does not implement: its body cannot be framed, so close.
  if (parser.unsupported_encoding()) {
    co_await refuse(*conn, 501);
    co_return Step::Done;
  }
  co_return Step::GoOn;
}

// Reads the body of a request the router admitted, kept or dropped by the route's rule. A body
// over the route's limit is answered 413 and the connection closed, as is a malformed one (400).
net::awaitable<Step> read_body(Connection& conn, RequestParser& parser, const Route& route, unsigned version,
                               bool head_request) {
  const bool buffered = route.body.kind == BodyRule::Kind::Json;
  bool too_large = buffered && parser.content_length() && *parser.content_length() > route.body.limit;
  if (!too_large) {
    if (buffered) parser.keep_body(route.body.limit);
    if (parser.expects_continue) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
      auto [ec, n] = co_await bhttp::async_write(conn.stream, cont, use_tuple);
      if (ec) co_return Step::Done;
    }
    error_code ec;
    if (conn.peer_ended) {
      // The end came while an answer streamed: the rest of the body is in the buffer or
      // nowhere, and a plain read cannot wait (it sees the end at once).
      bhttp::read(conn.stream.socket(), conn.buffer, parser, ec);
    } else {
      std::size_t n = 0;
      std::tie(ec, n) = co_await bhttp::async_read(conn.stream, conn.buffer, parser, use_tuple);
    }
    if (ec == bhttp::error::body_limit) {
      too_large = true;
    } else if (ec) {
      // A malformed body (bad chunk framing) gets a 400; a vanished client nothing.
      if (is_parse_error(ec)) co_await refuse(conn, 400);
      co_return Step::Done;
    }
  }
  if (too_large) {
    co_await write_response(conn, body_too_large_answer(), version, head_request, false);
    co_await linger(conn);
    co_return Step::Done;
  }
  co_return Step::GoOn;
}

}  // namespace tollmark::http::detail::h1
