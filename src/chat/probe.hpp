#pragma once
// The TCP reachability probe: after a streaming request could not reach its remote upstream,
// a detached task tries a plain TCP connection to the upstream's host and logs one line
// saying whether the host is reachable. Its outcome changes nothing else.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace tollmark::chat {

// The time a probe may take, name resolution included.
inline constexpr std::chrono::milliseconds kProbeLimit{5000};

// Starts tcp_probe on `executor` with its own copy of `address` and returns at once; nobody
// waits for the task or cancels it.
void spawn_tcp_probe(const boost::asio::any_io_executor& executor, std::string_view address);

// Connects to `address` ("host:port"; a bracketed IPv6 host is unwrapped), trying each resolved
// address in turn, and logs one line: INFO "TCP probe {} → reachable" (the connection is closed
// at once, nothing sent), ERROR "TCP probe {} → unreachable: {}" with the failure's text, or
// ERROR "TCP probe {} → timed out (5s)" when `limit` (counted from the task's first run) ran
// out first. `limit` is a seam for tests; the gateway always uses kProbeLimit.
boost::asio::awaitable<void> tcp_probe(std::string address, std::chrono::milliseconds limit = kProbeLimit);

}  // namespace tollmark::chat
