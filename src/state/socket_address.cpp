/*
 * Converts TCP endpoints from text and back. parse_socket_addr goes by the first character: an
 * opening bracket means IPv6 with an optional numeric scope, anything else IPv4, and either way
 * the port is required. The parse helpers report failure by returning false and write their output
 * only on success; the caller turns any failure into the same error value. display_socket_addr
 * writes the bracketed or plain form, leaving the IPv6 groups to display_v6.
 */
#include "state/socket_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tollmark {

namespace {

namespace ip = boost::asio::ip;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Decimal digits only, value at most `max`; leading zeros are allowed.
bool parse_decimal(std::string_view s, std::uint32_t max, std::uint32_t& out) {
  if (!all_digits(s)) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v from overflowing however long the input is: with max
    // 65535, "65536" fails at its last digit.
    if (v > max) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Four decimal octets without leading zeros ("0" itself is fine), as inet_pton takes them.
bool parse_ipv4(std::string_view s, ip::address_v4& out) {
  if (s.empty() || s.size() > 15) return false;
  std::string text(s);
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  // inet_pton stores network byte order, while make_address_v4 takes the number in host order.
  out = ip::make_address_v4(ntohl(a.s_addr));
  return true;
}

bool parse_ipv6(std::string_view s, ip::address_v6& out) {
  // 45 characters fit the longest form: six four-digit groups with their colons (30) and a dotted
  // IPv4 tail (15).
  if (s.empty() || s.size() > 45) return false;
  std::string text(s);
  in6_addr a{};
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  ip::address_v6::bytes_type bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = a.s6_addr[i];
  out = ip::address_v6(bytes);
  return true;
}

}  // namespace

result<ip::tcp::endpoint, SocketAddrParseError> parse_socket_addr(std::string_view text) {
  std::uint32_t port = 0;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The length test comes before text[close + 1] is read, so "[::1]" without a port is refused
    // and not read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail(SocketAddrParseError{});
    std::string_view inside = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (auto pct = inside.find('%'); pct != std::string_view::npos) {
      if (!parse_decimal(inside.substr(pct + 1), UINT32_MAX, scope)) return fail(SocketAddrParseError{});
      inside = inside.substr(0, pct);
    }
    ip::address_v6 addr;
    // When nothing follows the colon, close + 2 equals the text's size; substr then gives an empty
    // view, which parse_decimal refuses.
    if (!parse_ipv6(inside, addr) || !parse_decimal(text.substr(close + 2), 65535, port))
      return fail(SocketAddrParseError{});
    addr.scope_id(scope);
    return ip::tcp::endpoint(addr, static_cast<unsigned short>(port));
  }
  // Splitting at the last colon leaves "::1" as the host of an unbracketed "::1:80", which
  // parse_ipv4 refuses.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(SocketAddrParseError{});
  ip::address_v4 addr;
  if (!parse_ipv4(text.substr(0, colon), addr) || !parse_decimal(text.substr(colon + 1), 65535, port))
    return fail(SocketAddrParseError{});
  return ip::tcp::endpoint(addr, static_cast<unsigned short>(port));
}

namespace {

std::string display_v6(const ip::address_v6& addr) {
  auto b = addr.to_bytes();
  std::array<unsigned, 8> g{};
  // Joins two bytes, high one first: 0x20 and 0x01 give 0x2001.
  for (std::size_t i = 0; i < 8; ++i) g[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff)
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // The longest run of zero groups, the first one on ties; only runs of two or more count.
  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  auto groups = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out += ':';
      out += fmt::format("{:x}", g[i]);
    }
  };
  // For 2001:db8::1 the zero run starts at best = 2 with best_len = 5, so groups 0 to 1 are
  // written, then "::", then group 7. If all eight are zero, both calls write nothing and "::"
  // remains.
  if (best_len > 1) {
    groups(0, best);
    out += "::";
    groups(best + best_len, 8);
  } else {
    groups(0, 8);
  }
  return out;
}

}  // namespace

std::string display_socket_addr(const ip::tcp::endpoint& endpoint) {
  const auto addr = endpoint.address();
  if (addr.is_v4()) return fmt::format("{}:{}", addr.to_v4().to_string(), endpoint.port());
  const auto v6 = addr.to_v6();
  // Scope 0 counts as no scope, so an address parsed with "%0" is written without it.
  if (v6.scope_id() != 0) return fmt::format("[{}%{}]:{}", display_v6(v6), v6.scope_id(), endpoint.port());
  return fmt::format("[{}]:{}", display_v6(v6), endpoint.port());
}

}  // namespace tollmark
