// The Host value check and the request-target split behind the HTTP/1.1 request parser.

#include "http/h1_request_parser.hpp"

namespace tollmark::http::detail::h1 {

// The authority's host and optional port, as a Host value may hold them: a registered name or
// IPv4 address (unreserved, percent-encoded and sub-delimiter characters), or an IP literal in
// brackets; then ":" and digits. Empty is allowed (a target without authority).
bool valid_host(std::string_view v) {
  auto unreserved_or_sub_delim = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::size_t i = 0;
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1))
      if (!unreserved_or_sub_delim(c) && c != ':') return false;
    i = close + 1;
  } else {
    for (; i < v.size() && v[i] != ':'; ++i) {
      if (v[i] == '%') {
        if (i + 2 >= v.size() || !hex(v[i + 1]) || !hex(v[i + 2])) return false;
        i += 2;
      } else if (!unreserved_or_sub_delim(v[i])) {
        return false;
      }
    }
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  for (char c : v.substr(i + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits a request target into path and query. An absolute-form target
// ("http://host:port/path?query") is routed by its path, "/" when it has none; every other
// target is taken as it stands.
void split_target(std::string_view target, Request& request) {
  bool absolute = false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!text::istarts_with_ascii(target, scheme)) continue;
    std::string_view rest = target.substr(scheme.size());
    target = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
    absolute = true;
    break;
  }
  auto q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (absolute && request.path.empty()) request.path.push_back('/');  // (not `= "/"`: g++ 12 warns falsely)
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
}

}  // namespace tollmark::http::detail::h1
