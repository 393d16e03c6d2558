#pragma once
// Reading an HTTP/1.1 request head and body. Internal to the http module.

#include <chrono>
#include <memory>

#include "http/h1_connection.hpp"
#include "http/h1_request_parser.hpp"

namespace tollmark::http::detail::h1 {

// Reads the next request head into `parser`: from what the buffer holds (pipelined requests),
// then from the socket as needed. The head must start within the idle time and, once its first
// byte is in, be complete within the head time (`started`: when that first byte came, if it is
// already in the buffer). A malformed head is answered and the connection closed.
net::awaitable<Step> read_head(const std::shared_ptr<Connection>& conn, RequestParser& parser,
                               const ServeOptions& options, std::chrono::steady_clock::time_point started);

// Reads the body of a request the router admitted, kept or dropped by the route's rule. A body
// over the route's limit is answered 413 and the connection closed, as is a malformed one (400).
net::awaitable<Step> read_body(Connection& conn, RequestParser& parser, const Route& route, unsigned version,
                               bool head_request);

}  // namespace tollmark::http::detail::h1
