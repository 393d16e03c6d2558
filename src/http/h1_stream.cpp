// Writing a streamed HTTP/1.1 answer: chunked on HTTP/1.1, raw bytes ended by closing the
// connection on HTTP/1.0, while a watch on the client stops the answer when it goes away.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <exception>
#include <tuple>
#include <utility>

#include "http/h1_connection.hpp"
#include "logging/task_failure.hpp"

namespace tollmark::http::detail::h1 {

namespace {

// The watch on the client while an answer streams: one read kept pending for the whole answer
// (not one per chunk). A client that goes away (end of stream, reset) stops the answer through
// `stop_answer`, which cancels whatever the answer waits for (the next chunk, a write).
// Everything here runs on the streamed answer's strand.
struct PeerWatch {
  explicit PeerWatch(const net::any_io_executor& ex) : hold(ex), finished(ex) {}
  net::cancellation_signal stop_answer;
  net::steady_timer hold;      // waited on once enough bytes are kept: TCP holds back the rest
  net::steady_timer finished;  // the answer waits on it for the watch to end
  bool answer_done = false;    // the answer has ended: a cancelled read is no client gone
  bool gone = false;
  bool ended = false;
};

// Bytes that arrive meanwhile (a pipelined request) are kept in `buffer` for later.
net::awaitable<void> watch_peer(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool& peer_ended,
                                std::shared_ptr<PeerWatch> w) {
  constexpr std::size_t kKeep = 64 * 1024;
  while (buffer.size() < kKeep && !w->answer_done) {
    auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(kKeep - buffer.size()), use_tuple);
    buffer.commit(n);
    // Gone; or cancelled because the answer ended. The end may have been read even then.
    if (ec) {
      if (ec == net::error::eof) peer_ended = true;
      if (!w->answer_done && ec != net::error::operation_aborted) {
        w->gone = true;
        w->stop_answer.emit(net::cancellation_type::terminal);
      }
      break;
    }
  }
  if (!w->gone && !w->answer_done) {
    // Enough is waiting; stop reading and leave the rest to TCP's flow control.
    w->hold.expires_at(net::steady_timer::time_point::max());
    co_await w->hold.async_wait(use_tuple);
  }
  w->ended = true;
  w->finished.cancel();
}

// The next chunk of a streamed body. A source that throws has failed like one that says so
// (and, being a bug, is logged).
net::awaitable<NextChunk> next_chunk(BodySource& source) {
  std::exception_ptr failure;
  try {
    co_return co_await source.next();
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancelled because the client went away first: nobody waits for this outcome.
  if ((co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none)
    std::rethrow_exception(failure);
  logging::on_task_failure(logging::kServerTarget, "Streamed body")(failure);
  co_return fail(StreamError{logging::exception_text(failure)});
}

// The chunks of a streamed body, then (chunked) the last chunk.
net::awaitable<Written> send_chunks(Connection& conn, BodySource& source, bool chunked, const PeerWatch& watch) {
  beast::tcp_stream& stream = conn.stream;
  for (;;) {
    // A client that goes away meanwhile cancels the pending next(); the source is then destroyed.
    NextChunk next = co_await next_chunk(source);
    if (watch.gone) {
      stream.close();
      co_return Written::Closed;
    }
    if (!next) {
      // The body failed: no last chunk, so the client sees the answer as cut off.
      error_code ec;
      stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
      stream.close();
      co_return Written::Closed;
    }
    if (!next->has_value()) break;
    const std::string& chunk = **next;
    if (chunk.empty()) continue;
    error_code ec;
    std::size_t n = 0;
    if (chunked)
      std::tie(ec, n) = co_await net::async_write(stream, bhttp::make_chunk(net::buffer(chunk)), use_tuple);
    else
      std::tie(ec, n) = co_await net::async_write(stream, net::buffer(chunk), use_tuple);
    if (ec || watch.gone) co_return Written::Closed;  // the client went away; the source goes with `response`
  }
  if (chunked) {
    auto [ec, n] = co_await net::async_write(stream, bhttp::make_chunk_last(), use_tuple);
    if (ec || watch.gone) co_return Written::Closed;
  }
  co_return Written::Ok;
}

// Streamed body: chunked on HTTP/1.1; on HTTP/1.0 raw bytes ended by closing the connection.
net::awaitable<Written> write_streamed(Connection& conn, Response response, unsigned version, bool keep_alive,
                                       std::shared_ptr<PeerWatch> watch) {
  // A stopped answer sees its waits end with operation_aborted rather than an exception.
  co_await net::this_coro::throw_if_cancelled(false);
  beast::tcp_stream& stream = conn.stream;
  const auto status = static_cast<bhttp::status>(response.status);
  const bool chunked = version >= 11;
  if (!chunked) keep_alive = false;
  bhttp::response<bhttp::empty_body> res{status, version};
  copy_headers(res, response.headers);
  if (chunked) res.chunked(true);
  res.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  {
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
    if (ec) co_return Written::Closed;
  }
  net::co_spawn(co_await net::this_coro::executor, watch_peer(stream, conn.buffer, conn.peer_ended, watch),
                logging::on_task_failure(logging::kServerTarget, "peer watch"));

  Written written = Written::Closed;
  std::exception_ptr failure;
  try {
    written = co_await send_chunks(conn, *response.stream, chunked, *watch);
  } catch (...) {
    failure = std::current_exception();
  }
  // The source goes first (a client gone cancels the upstream at once), then the watch ends.
  response.stream.reset();
  watch->answer_done = true;
  if (!watch->ended) {
    error_code ignored;
    if (stream.socket().is_open()) stream.socket().cancel(ignored);
    watch->hold.cancel();
    watch->finished.expires_at(net::steady_timer::time_point::max());
    while (!watch->ended) co_await watch->finished.async_wait(use_tuple);
  }
  if (failure && !watch->gone) std::rethrow_exception(failure);
  if (watch->gone) {
    stream.close();
    co_return Written::Closed;
  }
  co_return (written == Written::Ok && keep_alive) ? Written::Ok : Written::Closed;
}

}  // namespace

// Waits for chunks and watches the peer at once, so on a strand. The watch stops the answer
// through the answer's cancellation slot.
net::awaitable<Written> write_streamed_answer(Connection& conn, Response response, unsigned version, bool keep_alive) {
  auto strand = net::make_strand(conn.stream.get_executor());
  auto watch = std::make_shared<PeerWatch>(strand);
  auto streamed = write_streamed(conn, std::move(response), version, keep_alive, watch);
  return net::co_spawn(strand, std::move(streamed),
                       net::bind_cancellation_slot(watch->stop_answer.slot(), net::use_awaitable));
}

}  // namespace tollmark::http::detail::h1
