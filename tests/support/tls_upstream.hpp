#pragma once
// An HTTPS stand-in for an upstream on 127.0.0.1 (free port): a certificate for 127.0.0.1 made
// when it starts (its PEM in a temporary file for the client to trust), HTTP/2 or HTTP/1.1 as
// chosen through ALPN, and each request answered with a fixed reply (status, headers and the
// body of its chunks; delays, cuts and hangs are not played). Runs on its own thread and
// records what it received.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_upstream.hpp"

namespace tollmark::test {

class TlsUpstream {
 public:
  enum class Protocol {
    Http2,   // selects "h2" (the client must offer it)
    Http11,  // selects "http/1.1"
  };

  explicit TlsUpstream(Protocol protocol, Reply reply = Reply::text(200, "ok"));
  ~TlsUpstream();
  TlsUpstream(const TlsUpstream&) = delete;
  TlsUpstream& operator=(const TlsUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;
  // The PEM file of the server's (self-signed) certificate.
  const std::string& ca_file() const { return ca_file_; }

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_opened() const;
  // The ALPN protocol of each accepted connection that finished its handshake, in order.
  std::vector<std::string> negotiated() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string ca_file_;
};

}  // namespace tollmark::test
