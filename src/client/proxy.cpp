/*
 * Builds the proxy settings from named variables, read from the environment or through a caller's
 * lookup, and picks a proxy by a URL's scheme.
 */
#include "client/proxy.hpp"

#include <cstdlib>

#include "text/ascii.hpp"

namespace tollmark::client {
namespace {

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The first of the names that is set to a non-empty value.
std::optional<std::string> first_set(const Lookup& get, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (auto v = get(name); v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

ProxySettings ProxySettings::from_lookup(const Lookup& get) {
  ProxySettings s;
  auto all = first_set(get, {"ALL_PROXY", "all_proxy"});
  auto http = first_set(get, {"HTTP_PROXY", "http_proxy"});
  auto https = first_set(get, {"HTTPS_PROXY", "https_proxy"});
  auto no = first_set(get, {"NO_PROXY", "no_proxy"});
  // With ALL_PROXY=a and HTTPS_PROXY=b, http becomes a and https becomes b.
  if (http) s.http = *http;
  else if (all) s.http = *all;
  if (https) s.https = *https;
  else if (all) s.https = *all;
  if (no) s.no_proxy = *no;
  return s;
}

ProxySettings ProxySettings::from_env() {
  return from_lookup([](std::string_view name) -> std::optional<std::string> {
    // getenv() needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

const std::string& ProxySettings::for_url(std::string_view url) const {
  // Any scheme other than https gets the http proxy. The returned reference is valid only while
  // these settings live.
  if (text::has_scheme(url, "https")) return https;
  return http;
}

}  // namespace tollmark::client
