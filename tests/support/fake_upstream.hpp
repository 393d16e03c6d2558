#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 (free port) that stands in for an upstream, a local
// model server or a proxy in tests. It runs on its own thread, answers each request with a
// scripted reply (status, headers, body chunks with delays, a cut or a hang) and records what
// it received.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.hpp"

namespace tollmark::test {

struct Chunk {
  std::string data;
  std::chrono::milliseconds delay{0};  // waited before this chunk is written
};

struct Reply {
  unsigned status = 200;
  http::HeaderList headers;       // written as given, in order
  std::vector<Chunk> chunks;      // the body, piece by piece
  bool chunked = false;           // chunked transfer coding; otherwise content-length
  std::chrono::milliseconds head_delay{0};
  bool cut = false;               // close the connection after the chunks, before the body's end
  bool hang = false;              // answer nothing; hold the connection until the client closes
  bool close = false;             // close the connection after the answer

  // A complete answer in one piece.
  static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
  // A chunked answer whose pieces are written `delay` apart (the first one after `delay` too).
  static Reply stream(std::vector<std::string> pieces, std::chrono::milliseconds delay,
                      std::string content_type = "text/event-stream");
};

// The pieces of a streamed reply as one string: the body a client should get.
std::string joined(const std::vector<std::string>& pieces);

struct RecordedRequest {
  std::string method;
  std::string target;        // as on the request line: absolute-form when sent to a proxy
  http::HeaderList headers;  // lower-case names, in arrival order
  std::string body;
  std::size_t connection = 0;  // 1 for the first connection accepted, 2 for the next...
};

class FakeUpstream {
 public:
  using Script = std::function<Reply(const RecordedRequest&)>;

  // Starts listening at once. Without a script (and no route matching) it answers 200 "ok".
  explicit FakeUpstream(Script script = {});
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // A fixed reply for one path (the request target's path and query, also in absolute-form).
  void route(std::string path, Reply reply);
  void set_script(Script script);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connections_opened() const;
  std::size_t connections_closed() const;
  std::uint64_t body_bytes_written() const;  // body bytes of all answers, framing excluded

  // Waits until `pred` holds (checked whenever the server's counters change, and every 10 ms).
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  friend struct Impl;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace tollmark::test
