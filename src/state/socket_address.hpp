#pragma once
// Socket addresses in the strict textual form the `server.bind` key takes: an IPv4 address
// and a port ("127.0.0.1:8080"), or an IPv6 address in square brackets and a port
// ("[::1]:8080", "[fe80::1%2]:8080"). Host names and a missing port are refused.

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <string_view>

#include "errors/result.hpp"

namespace tollmark {

// The parser's only error text.
inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";

struct SocketAddrParseError {
  std::string text() const { return std::string(kInvalidSocketAddress); }
};

result<boost::asio::ip::tcp::endpoint, SocketAddrParseError> parse_socket_addr(std::string_view text);

// "127.0.0.1:8080", or "[::1]:8080" with the IPv6 address in its shortest form (the longest
// run of two or more zero groups shown as "::", "::ffff:a.b.c.d" for IPv4-mapped ones, a
// non-zero scope id as "%n").
std::string display_socket_addr(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tollmark
