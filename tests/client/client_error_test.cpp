/*
 * Pins how a client failure is worded and classified, and how proxy settings are read and matched
 * to a URL. The error cases build ClientError values by hand and check the text from error_chain
 * and the is_ flags. The proxy cases hand from_lookup a map in place of the process environment,
 * so the machine's own variables have no effect on them.
 */
#include <gtest/gtest.h>

#include <map>

#include "client/client_error.hpp"
#include "client/proxy.hpp"

namespace tollmark::client {
namespace {

TEST(ClientErrorTest, ChainJoinsTextAndCausesInOrder) {
  using K = ClientError::Kind;
  struct Case {
    const char* name;
    ClientError error;
    // The parts are joined by U+2192 with a space on either side. An empty URL drops the whole
    // "for url (...)" clause, as in "no url".
    std::string chain;
  } cases[] = {
      {"refused",
       ClientError(K::Request, "http://127.0.0.1:1/x",
                   {"client error (Connect)", "tcp connect error", "Connection refused (os error 111)"}, true),
       "error sending request for url (http://127.0.0.1:1/x) \u2192 client error (Connect) \u2192 tcp connect error "
       "\u2192 Connection refused (os error 111)"},
      {"no cause", ClientError(K::Body, "http://h/", {}), "request or response body error for url (http://h/)"},
      {"no url", ClientError(K::Builder, "", {"could not initialise libcurl"}),
       "builder error \u2192 could not initialise libcurl"},
      {"redirect", ClientError(K::Redirect, "http://h/a", {"too many redirects"}),
       "error following redirect for url (http://h/a) \u2192 too many redirects"},
      {"decode", ClientError::decode("http://h/", "expected value at line 1 column 1"),
       "error decoding response body for url (http://h/) \u2192 expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_chain(c.error), c.chain);
  }
}

TEST(ClientErrorTest, FlagsFollowKindAndCause) {
  using K = ClientError::Kind;
  // The last two arguments are the connect and the time-out flag. They add to the kind rather than
  // replace it: this error is a request, a connect and a time-out failure at once.
  ClientError connect_timeout(K::Request, "u", {"client error (Connect)", "operation timed out"}, true, true);
  EXPECT_TRUE(connect_timeout.is_connect());
  EXPECT_TRUE(connect_timeout.is_timeout());
  EXPECT_TRUE(connect_timeout.is_request());
  EXPECT_FALSE(connect_timeout.is_body());
  ClientError body_timeout(K::Body, "u", {"operation timed out"}, false, true);
  EXPECT_TRUE(body_timeout.is_body());
  EXPECT_TRUE(body_timeout.is_timeout());
  EXPECT_FALSE(body_timeout.is_connect());
  EXPECT_TRUE(ClientError::decode("u", "x").is_decode());
}

TEST(ProxySettingsTest, ReadsVariablesByCaseAndScheme) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    Env env;
    // A non-empty upper-case name wins, then the lower-case one, then, for the two proxies but not
    // for no_proxy, the all_proxy pair. So all_proxy=all with HTTPS_PROXY=s gives http "all" and
    // https "s".
    std::string http, https, no_proxy;
  } cases[] = {
      {"nothing set", {}, "", "", ""},
      {"upper case", {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://s:2"}, {"NO_PROXY", "a.b"}},
       "http://p:1", "http://s:2", "a.b"},
      {"lower case", {{"http_proxy", "p:1"}, {"https_proxy", "s:2"}, {"no_proxy", "c"}}, "p:1", "s:2", "c"},
      {"upper wins over lower", {{"HTTP_PROXY", "up"}, {"http_proxy", "low"}}, "up", "", ""},
      {"empty upper falls back to lower", {{"HTTP_PROXY", ""}, {"http_proxy", "low"}}, "low", "", ""},
      {"all_proxy fills both", {{"ALL_PROXY", "all"}}, "all", "all", ""},
      {"scheme variable wins over all", {{"all_proxy", "all"}, {"HTTPS_PROXY", "s"}}, "all", "s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Absent and empty stay distinct here: nullopt for the first, "" for the second. The map's
    // std::less<> allows a search by string_view.
    auto s = ProxySettings::from_lookup([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.http, c.http);
    EXPECT_EQ(s.https, c.https);
    EXPECT_EQ(s.no_proxy, c.no_proxy);
  }
}

TEST(ProxySettingsTest, PicksProxyByUrlScheme) {
  ProxySettings s{"hp", "sp", ""};
  EXPECT_EQ(s.for_url("http://x/"), "hp");
  EXPECT_EQ(s.for_url("https://x/"), "sp");
  EXPECT_EQ(s.for_url("HTTPS://x/"), "sp");
}

}  // namespace
}  // namespace tollmark::client
