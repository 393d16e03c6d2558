#pragma once
// A running gateway for whole-binary tests, and a client for it (the shared curl helper).
//
//   Gateway gw;                               // config with server.bind = 127.0.0.1:<free port>
//   auto r = fetch(gw.url("/health"), {.protocol = Protocol::h2c});
//   EXPECT_EQ(r.status, 200);

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "e2e/process.hpp"
#include "support/protocol.hpp"

namespace tollmark::e2e {

inline constexpr const char* kReadyLine = "Starting TOLLMARK proxy server on ";

class Gateway {
 public:
  // Starts the gateway on a free loopback port with `extra_yaml` appended after the `server`
  // section (which holds only `bind`), plus any extra command-line arguments. Waits for the
  // ready line; a gateway that does not come up fails the calling test.
  explicit Gateway(const std::string& extra_yaml = "", std::vector<std::string> extra_args = {});
  ~Gateway();

  bool ready() const { return ready_; }
  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const;
  Process& process() { return *process_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  unsigned short port_;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

using test::Protocol;

struct FetchOptions {
  Protocol protocol = Protocol::http1;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct Fetched {
  int status = 0;
  std::string status_line;                           // "HTTP/1.1 200 OK", "HTTP/2 200"
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;
  std::string curl_error;  // curl's standard error when it failed

  // The first value of a header, or nullopt.
  std::optional<std::string> header(const std::string& name) const;
  // Every header name, in order, without the framing ones (content-length, date).
  std::vector<std::string> header_names() const;
};

// A POST of a JSON body (content-type application/json), then `headers`.
FetchOptions post_json(std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

// One request to `gateway` over `protocol`; a failed transfer fails the calling test.
Fetched request(const Gateway& gateway, Protocol protocol, const std::string& method, const std::string& path,
                FetchOptions options = {});

// One request with curl (HTTP/1.1, or HTTP/2 with prior knowledge); HEAD uses --head. A failed
// transfer gives only curl_error.
Fetched fetch(const std::string& url, const FetchOptions& options = {});

// A HEAD request over HTTP/2 with nghttp, its frames logged on standard output; `headers` are
// "name: value" lines.
RunResult nghttp_head(const std::string& url, const std::vector<std::string>& headers = {});

// Checks an nghttp log of a HEAD answer: the stream ends with the HEADERS frame, or with an
// empty DATA frame at most.
void expect_no_body_frames(const std::string& log);

// A minimal configuration document that binds to `port` on 127.0.0.1.
std::string config_for_port(unsigned short port, const std::string& extra_yaml = "");

}  // namespace tollmark::e2e
