/*
 * Checks the table that turns a curl result code, together with what is known about the transfer,
 * into a ClientError. One code can map to several errors, so a row pairs the code with a
 * TransferFacts value and states the kind, cause list and flags expected from curl_failure. No
 * transfer runs: the facts are filled in by hand, which makes rare failures as easy to test as
 * common ones.
 */
#include "client/curl_failure.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollmark::client::detail {
namespace {

using K = ClientError::Kind;

// The baseline for the table: a URL, curl's own message and whether the head was delivered. The
// remaining facts keep their defaults, so a row that calls this directly tests the code with
// nothing else known.
TransferFacts facts(bool head_delivered = false) {
  TransferFacts f;
  f.url = "http://127.0.0.1:9/x";
  f.detail = "curl's text";
  f.head_delivered = head_delivered;
  return f;
}

TEST(CurlFailureTest, EachCodeBecomesItsClientError) {
  struct Case {
    const char* name;
    CURLcode code;
    TransferFacts facts;
    K kind;
    // Outermost cause first. curl's text comes last where it is used; it is left out where a more
    // exact wording exists: a system error number, a time-out, too many redirects or our own
    // cancel.
    std::vector<std::string> causes;
    bool connect;
    bool timeout;
  };
  // Applies one change to a fresh baseline, so a row shows just the fact that makes it differ. The
  // parameter is generic because every lambda has a type of its own.
  auto with = [](auto change, bool head = false) {
    TransferFacts f = facts(head);
    change(f);
    return f;
  };
  // CURLE_OPERATION_TIMEDOUT shows why the facts matter. With nothing connected it is a connect
  // failure and a time-out; once total_ran_out or connected is set it is a plain request time-out;
  // after the head it becomes a body time-out. Likewise an unsupported scheme is a builder error
  // at first, but a redirect error when redirects is 1.
  const Case cases[] = {
      {"refused, with the system's error", CURLE_COULDNT_CONNECT, with([](auto& f) { f.os_errno = 111; }), K::Request,
       {"client error (Connect)", "tcp connect error", "Connection refused (os error 111)"}, true, false},
      {"connect failure without a system error", CURLE_COULDNT_CONNECT, facts(), K::Request,
       {"client error (Connect)", "tcp connect error", "curl's text"}, true, false},
      {"unresolvable host", CURLE_COULDNT_RESOLVE_HOST, facts(), K::Request,
       {"client error (Connect)", "dns error", "curl's text"}, true, false},
      {"unresolvable proxy", CURLE_COULDNT_RESOLVE_PROXY, facts(), K::Request,
       {"client error (Connect)", "dns error", "curl's text"}, true, false},
      {"time-out while connecting", CURLE_OPERATION_TIMEDOUT, facts(), K::Request,
       {"client error (Connect)", "operation timed out"}, true, true},
      {"time-out while connecting, total time spent", CURLE_OPERATION_TIMEDOUT,
       with([](auto& f) { f.total_ran_out = true; }), K::Request, {"operation timed out"}, false, true},
      {"time-out waiting for the head", CURLE_OPERATION_TIMEDOUT, with([](auto& f) { f.connected = true; }),
       K::Request, {"operation timed out"}, false, true},
      {"time-out reading the body", CURLE_OPERATION_TIMEDOUT, facts(true), K::Body, {"operation timed out"}, false,
       true},
      {"TLS handshake", CURLE_SSL_CONNECT_ERROR, facts(), K::Request, {"client error (Connect)", "curl's text"}, true,
       false},
      {"certificate not trusted", CURLE_PEER_FAILED_VERIFICATION, facts(), K::Request,
       {"client error (Connect)", "curl's text"}, true, false},
      {"too many redirects", CURLE_TOO_MANY_REDIRECTS, facts(), K::Redirect, {"too many redirects"}, false, false},
      {"scheme refused in the request", CURLE_UNSUPPORTED_PROTOCOL, facts(), K::Builder, {"curl's text"}, false,
       false},
      {"scheme refused in a redirect", CURLE_UNSUPPORTED_PROTOCOL, with([](auto& f) { f.redirects = 1; }),
       K::Redirect, {"curl's text"}, false, false},
      {"malformed URL", CURLE_URL_MALFORMAT, facts(), K::Builder, {"curl's text"}, false, false},
      {"bad content coding", CURLE_BAD_CONTENT_ENCODING, facts(true), K::Decode, {"curl's text"}, false, false},
      {"closed before an answer", CURLE_GOT_NOTHING, facts(), K::Request,
       {"connection closed before message completed", "curl's text"}, false, false},
      {"body cut short", CURLE_PARTIAL_FILE, facts(true), K::Body,
       {"end of file before message length reached", "curl's text"}, false, false},
      {"receive failure before the head", CURLE_RECV_ERROR, facts(), K::Request, {"connection error", "curl's text"},
       false, false},
      {"send failure after the head", CURLE_SEND_ERROR, facts(true), K::Body, {"connection error", "curl's text"},
       false, false},
      {"stopped by our cancel", CURLE_WRITE_ERROR, with([](auto& f) { f.cancel_requested = true; }, true), K::Body,
       {"operation was canceled"}, false, false},
      {"write refused otherwise", CURLE_WRITE_ERROR, facts(true), K::Body, {"curl's text"}, false, false},
      {"any other code", CURLE_OUT_OF_MEMORY, facts(), K::Request, {"curl's text"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientError e = curl_failure(c.code, c.facts);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.url(), c.facts.url);
    EXPECT_EQ(e.causes(), c.causes);
    EXPECT_EQ(e.is_connect(), c.connect);
    EXPECT_EQ(e.is_timeout(), c.timeout);
  }
}

}  // namespace
}  // namespace tollmark::client::detail
