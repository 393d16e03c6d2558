#pragma once
// The two protocol sessions behind the listener. Internal to the http module.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "http/listener.hpp"

namespace tollmark::http::detail {

// The 24 bytes an HTTP/2 client with prior knowledge opens with.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// An answer that carries no body whatever its handler put in it: 1xx, 204 and 304 (and any
// answer to HEAD, which the sessions check beside this).
inline bool status_without_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// `received` holds the bytes already read from the socket (the sniffed start of the stream),
// `started` when the first of them arrived.
net::awaitable<void> serve_h1(net::ip::tcp::socket socket, std::string received,
                              std::chrono::steady_clock::time_point started, std::shared_ptr<const Router> router,
                              ServeOptions options);
// The same, the first bytes taken as having just arrived (for callers outside the listener).
net::awaitable<void> serve_h1(net::ip::tcp::socket socket, std::string received, std::shared_ptr<const Router> router,
                              ServeOptions options);
net::awaitable<void> serve_h2(net::ip::tcp::socket socket, std::string received, std::shared_ptr<const Router> router,
                              ServeOptions options);

}  // namespace tollmark::http::detail
