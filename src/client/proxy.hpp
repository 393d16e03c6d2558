#pragma once
// Proxy choice for outgoing requests, taken from the environment once when a client is built.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tollmark::client {

struct ProxySettings {
  std::string http;      // proxy for http:// URLs; empty = none
  std::string https;     // proxy for https:// URLs; empty = none
  std::string no_proxy;  // comma-separated hosts, domains and addresses reached directly

  // Reads HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, each upper case first, then lower
  // case; a scheme's own variable wins over ALL_PROXY; an empty variable counts as unset.
  static ProxySettings from_env();
  // The same rules over any lookup (name -> value or nothing), for tests.
  static ProxySettings from_lookup(const std::function<std::optional<std::string>(std::string_view)>& get);

  // The proxy for a URL by its scheme (empty when none); NO_PROXY is applied by the transfer.
  const std::string& for_url(std::string_view url) const;
};

}  // namespace tollmark::client
