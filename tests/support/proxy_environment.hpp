#pragma once
// The proxy variables of the environment. Loopback fakes and servers under test must be reached
// directly, so tests clear these for themselves or for the children they start.

#include <array>
#include <cstdlib>
#include <optional>

#include "support/process.hpp"

namespace tollmark::test {

inline constexpr std::array<const char*, 6> kProxyVariables = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                               "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};

// Unsets them in this process (and so in every child started afterwards).
inline void clear_proxy_environment() {
  for (const char* name : kProxyVariables) ::unsetenv(name);
}

// Leaves them out of one child's environment.
inline void without_proxies(SpawnOptions& spawn) {
  for (const char* name : kProxyVariables) spawn.env[name] = std::nullopt;
}

}  // namespace tollmark::test
