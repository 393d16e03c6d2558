#pragma once
// The failure of an outgoing HTTP call: a display text, the chain of causes beneath it,
// and the tests callers make on it (connection failure, time-out, body, decoding).

#include <string>
#include <utility>
#include <vector>

namespace tollmark::client {

class ClientError {
 public:
  // What the client was doing when it failed.
  enum class Kind {
    Builder,   // the request could not be built (bad URL, bad header, client set-up)
    Request,   // sending the request or waiting for the answer head
    Redirect,  // following a redirect (too many hops, refused target)
    Body,      // reading the answer body after its head arrived
    Decode,    // the body arrived but could not be decoded
  };

  // `causes` are the display texts of the underlying errors, outermost first.
  ClientError(Kind kind, std::string url, std::vector<std::string> causes, bool connect = false,
              bool timeout = false)
      : kind_(kind),
        url_(std::move(url)),
        causes_(std::move(causes)),
        connect_(connect),
        timeout_(timeout) {}

  // A decoding failure of a body that was read whole, for callers that parse it themselves.
  static ClientError decode(std::string url, std::string cause) {
    return ClientError(Kind::Decode, std::move(url), {std::move(cause)});
  }

  Kind kind() const noexcept { return kind_; }
  // The URL of the request that failed (after redirects, when some were followed); may be empty.
  const std::string& url() const noexcept { return url_; }

  // Display text, e.g. "error sending request for url (http://127.0.0.1:1/x)".
  std::string text() const;
  // Display texts of the causes, outermost first: "client error (Connect)", "tcp connect error",
  // "Connection refused (os error 111)".
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // The connection could not be established (refused, unresolvable, connect time-out, TLS handshake).
  bool is_connect() const noexcept { return connect_; }
  // The total time-out or the connect time-out ran out.
  bool is_timeout() const noexcept { return timeout_; }
  bool is_builder() const noexcept { return kind_ == Kind::Builder; }
  bool is_request() const noexcept { return kind_ == Kind::Request; }
  bool is_redirect() const noexcept { return kind_ == Kind::Redirect; }
  bool is_body() const noexcept { return kind_ == Kind::Body; }
  bool is_decode() const noexcept { return kind_ == Kind::Decode; }

 private:
  Kind kind_;
  std::string url_;
  std::vector<std::string> causes_;
  bool connect_;
  bool timeout_;
};

// The display text followed by " → " and each cause in turn.
std::string error_chain(const ClientError& e);

}  // namespace tollmark::client
