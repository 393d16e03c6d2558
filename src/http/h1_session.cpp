// HTTP/1.1 with Beast's parser: one request at a time, answers in request order (pipelined
// requests wait in the read buffer), keep-alive, chunked encoding for streamed bodies.
//
// The session's parts: the connection and its head timer (h1_connection), the request parser
// (h1_request_parser), reading the head and the body (h1_read), writing an answer held in
// memory (h1_write) and a streamed one (h1_stream). This file holds the serve loop.

#include <boost/asio/buffer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "http/h1_read.hpp"

namespace tollmark::http::detail {

using h1::Connection;
using h1::RequestParser;
using h1::Step;
using h1::Written;
using h1::error_code;
using h1::linger;
using h1::read_body;
using h1::read_head;
using h1::write_response;
namespace beast = h1::beast;

net::awaitable<void> serve_h1(net::ip::tcp::socket socket, std::string received, std::chrono::steady_clock::time_point started,
                              std::shared_ptr<const Router> router, ServeOptions options) {
  // Non-blocking, so that an answer is first tried with a plain send (see send_all).
  error_code nb_ec;
  socket.non_blocking(true, nb_ec);
  if (nb_ec) co_return;
  auto conn = std::make_shared<Connection>(std::move(socket));
  beast::flat_buffer& buffer = conn->buffer;
  buffer.commit(net::buffer_copy(buffer.prepare(received.size()), net::buffer(received)));
  received.clear();
  received.shrink_to_fit();
  // However the session ends, the timer's handler lets go of the connection.
  struct StopTimer {
    Connection& c;
    ~StopTimer() {
      std::lock_guard lock(c.mutex);
      c.finished = true;
      c.reading_head = false;
      c.head_timer.cancel();
    }
  } stop_timer{*conn};

  for (bool first = true;; first = false) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The first head began with the sniffed bytes; a later one that is already in the buffer
    // (pipelined) is timed from when its turn comes.
    if (!first) started = std::chrono::steady_clock::now();
    if (co_await read_head(conn, parser, options, started) == Step::Done) co_return;

    const unsigned version = static_cast<unsigned>(parser.version);
    const bool head_request = parser.request.method == "HEAD";
    bool keep_alive = parser.keep_alive();
    const bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);

    Admission admission = router->admit(parser.request);
    if (admission.answer) {
      // The body is not needed; rather than read it, close after the answer.
      if (has_body) keep_alive = false;
      auto w = co_await write_response(*conn, std::move(*admission.answer), version, head_request, keep_alive);
      if (w == Written::Ok) continue;
      if (has_body) co_await linger(*conn);
      co_return;
    }

    const Route& route = *admission.route;
    if (has_body && co_await read_body(*conn, parser, route, version, head_request) == Step::Done) co_return;

    Response response = co_await router->run(route, std::move(parser.request));
    auto w = co_await write_response(*conn, std::move(response), version, head_request, keep_alive);
    if (w == Written::Closed) break;
  }
  error_code ec;
  conn->stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
}

net::awaitable<void> serve_h1(net::ip::tcp::socket socket, std::string received, std::shared_ptr<const Router> router,
                              ServeOptions options) {
  return serve_h1(std::move(socket), std::move(received), std::chrono::steady_clock::now(), std::move(router),
                  options);
}

}  // namespace tollmark::http::detail
