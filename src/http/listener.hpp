#pragma once
// The listener: HTTP/1.1 and HTTP/2 cleartext (prior knowledge) on one socket.
//
//   auto acceptor = http::listen(ioc.get_executor(), endpoint);
//   if (!acceptor) return fail(io_error(acceptor.error()));   // errno in .value()
//   auto router = std::make_shared<const http::Router>(routes);
//   std::error_code failure = co_await http::serve(*acceptor, router);
//
// Each connection is its own coroutine: HTTP/1.1 straight on the io_context (its steps follow
// one another), HTTP/2 on a strand of its own, since a connection that opens with the HTTP/2
// preface is served by nghttp2 with each stream's handler its own coroutine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "errors/result.hpp"
#include "http/router.hpp"

namespace tollmark::http {

struct ServeOptions {
  // Time a connection may have nothing to do before it is closed. HTTP/1.1: from the
  // connection's start, or the end of the previous answer, to the first byte of the next
  // request head. HTTP/2: no stream being answered and no request frames received
  // (GOAWAY, then close).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // HTTP/1.1: time from the first byte of a request head to its end, however the bytes
  // trickle in. Bodies and answers have no time limit.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // Largest request head (request line and headers; HTTP/2: the decoded header list, each field
  // counted with 32 bytes of overhead). Larger: 431. HTTP/2 heads past nghttp2's own cap of
  // about 64 KiB are refused by nghttp2 itself (REFUSED_STREAM).
  std::size_t header_limit = 64 * 1024;
  // HTTP/2: streams a client may open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
  std::uint32_t max_concurrent_streams = 100;
  // HTTP/2: request body bytes one connection may have held for its handlers before the
  // client's sending is slowed by flow control. One stream may still send a whole body
  // beyond it; others wait, each with at most its stream window (64 KiB) held meanwhile.
  std::size_t h2_body_budget = 4 * 1024 * 1024;
};

// Opens, binds and listens (SO_REUSEADDR, backlog 1024). Failures carry the system's errno
// (std::system_category), e.g. 98 for an address in use.
result<net::ip::tcp::acceptor, std::error_code> listen(const net::any_io_executor& executor,
                                                       const net::ip::tcp::endpoint& endpoint);

// Accepts connections and serves them until accepting fails for good; returns that failure
// (operation_aborted once the acceptor is closed). Failures that concern one connection or one
// attempt (aborted handshakes, running out of descriptors) end only that attempt; the loop backs
// off briefly and goes on.
net::awaitable<std::error_code> serve(net::ip::tcp::acceptor& acceptor, std::shared_ptr<const Router> router,
                                      ServeOptions options = {});
// The same, each accepted connection placed in turn on one of `workers` (executors of
// io_contexts, one per thread), where it is served to its end.
net::awaitable<std::error_code> serve(net::ip::tcp::acceptor& acceptor, std::vector<net::any_io_executor> workers,
                                      std::shared_ptr<const Router> router, ServeOptions options = {});

}  // namespace tollmark::http
