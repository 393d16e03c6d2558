#include "client/curl_failure.hpp"

#include <iterator>
#include <utility>

#include "errors/errors.hpp"

namespace tollmark::client::detail {

namespace {

using K = ClientError::Kind;

// What a failure says, by family.
enum class Rule {
  TcpConnect,     // "tcp connect error" and the system's error text
  Dns,            // "dns error" and curl's text
  Timeout,        // a connect time-out, or the total one
  Tls,            // the TLS handshake or its certificates
  TooManyRedirects,
  Unsupported,    // a scheme not allowed: in the request, or in a redirect's target
  Builder,        // the request could not be built
  Decode,         // the body's content coding
  GotNothing,     // the connection closed before any answer
  Partial,        // the body ended early
  Connection,     // reading or writing the connection failed
  Aborted,        // the transfer was stopped from our side
};

struct Entry {
  CURLcode code;
  Rule rule;
};

constexpr Entry kRules[] = {
    {CURLE_COULDNT_CONNECT, Rule::TcpConnect},
    {CURLE_COULDNT_RESOLVE_HOST, Rule::Dns},
    {CURLE_COULDNT_RESOLVE_PROXY, Rule::Dns},
    {CURLE_OPERATION_TIMEDOUT, Rule::Timeout},
    {CURLE_SSL_CONNECT_ERROR, Rule::Tls},
    {CURLE_PEER_FAILED_VERIFICATION, Rule::Tls},
    {CURLE_SSL_CERTPROBLEM, Rule::Tls},
    {CURLE_SSL_CIPHER, Rule::Tls},
    {CURLE_SSL_CACERT_BADFILE, Rule::Tls},
    {CURLE_SSL_ISSUER_ERROR, Rule::Tls},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, Rule::Tls},
    {CURLE_SSL_INVALIDCERTSTATUS, Rule::Tls},
    {CURLE_SSL_ENGINE_NOTFOUND, Rule::Tls},
    {CURLE_SSL_ENGINE_SETFAILED, Rule::Tls},
    {CURLE_SSL_ENGINE_INITFAILED, Rule::Tls},
    {CURLE_TOO_MANY_REDIRECTS, Rule::TooManyRedirects},
    {CURLE_UNSUPPORTED_PROTOCOL, Rule::Unsupported},
    {CURLE_URL_MALFORMAT, Rule::Builder},
    {CURLE_BAD_CONTENT_ENCODING, Rule::Decode},
    {CURLE_GOT_NOTHING, Rule::GotNothing},
    {CURLE_PARTIAL_FILE, Rule::Partial},
    {CURLE_SEND_ERROR, Rule::Connection},
    {CURLE_RECV_ERROR, Rule::Connection},
    {CURLE_WRITE_ERROR, Rule::Aborted},
    {CURLE_ABORTED_BY_CALLBACK, Rule::Aborted},
};

const Entry* rule_for(CURLcode code) {
  for (const auto& e : kRules)
    if (e.code == code) return &e;
  return nullptr;
}

}  // namespace

ClientError canceled_error(ClientError::Kind kind, std::string url) {
  return ClientError(kind, std::move(url), {"operation was canceled"});
}

ClientError curl_failure(CURLcode code, const TransferFacts& f) {
  const K late = f.head_delivered ? K::Body : K::Request;
  const Entry* entry = rule_for(code);
  if (!entry) return ClientError(late, f.url, {f.detail});

  switch (entry->rule) {
    case Rule::TcpConnect:
      return ClientError(K::Request, f.url,
                         {"client error (Connect)", "tcp connect error",
                          f.os_errno ? IoError::from_errno(static_cast<int>(f.os_errno)).display() : f.detail},
                         true);
    case Rule::Dns:
      return ClientError(K::Request, f.url, {"client error (Connect)", "dns error", f.detail}, true);
    case Rule::Timeout:
      if (f.head_delivered) return ClientError(K::Body, f.url, {"operation timed out"}, false, true);
      // Before the connection (and its TLS handshake) stood, the connect time-out ran out
      // unless the total time-out already had. curl reports both alike, and the connect
      // time-out starts again at every redirect hop, so the total is told by the time spent.
      if (!f.connected && !f.total_ran_out)
        return ClientError(K::Request, f.url, {"client error (Connect)", "operation timed out"}, true, true);
      return ClientError(K::Request, f.url, {"operation timed out"}, false, true);
    case Rule::Tls:
      return ClientError(K::Request, f.url, {"client error (Connect)", f.detail}, true);
    case Rule::TooManyRedirects:
      return ClientError(K::Redirect, f.url, {"too many redirects"});
    case Rule::Unsupported:
      return ClientError(f.redirects > 0 ? K::Redirect : K::Builder, f.url, {f.detail});
    case Rule::Builder:
      return ClientError(K::Builder, f.url, {f.detail});
    case Rule::Decode:
      return ClientError(K::Decode, f.url, {f.detail});
    case Rule::GotNothing:
      return ClientError(K::Request, f.url, {"connection closed before message completed", f.detail});
    case Rule::Partial:
      return ClientError(late, f.url, {"end of file before message length reached", f.detail});
    case Rule::Connection:
      return ClientError(late, f.url, {"connection error", f.detail});
    case Rule::Aborted:
      if (f.cancel_requested) return canceled_error(late, f.url);
      return ClientError(late, f.url, {f.detail});
  }
  return ClientError(late, f.url, {f.detail});
}

}  // namespace tollmark::client::detail
