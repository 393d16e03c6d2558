#pragma once
// The request a handler sees and the answer it gives back, the same for HTTP/1.1 and HTTP/2.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/result.hpp"
#include "http/header.hpp"

namespace tollmark::http {

namespace net = boost::asio;

struct Request {
  std::string method;  // as received, case kept ("GET", "POST", ...)
  std::string path;    // the target up to '?'
  std::string query;   // the target after '?', without it; empty when there is none
  HeaderList headers;  // arrival order, lower-case names, raw values
  std::string body;    // the body bytes, when the route reads the body (see BodyRule)
};

// Why a streamed body could not go on. The answer then ends abnormally: HTTP/1.1 closes the
// connection without the last chunk, HTTP/2 resets the stream.
struct StreamError {
  std::string message;
};

// One step of a streamed body: a chunk (std::string), the end (std::nullopt) or a failure.
using NextChunk = result<std::optional<std::string>, StreamError>;

// A body produced piece by piece. The server awaits next() only when the client can take more,
// so a slow client slows the producer. The server destroys the source when the answer is done,
// failed or abandoned (the client went away, the stream was reset): the destructor is the
// cancellation signal for whatever feeds it. A pending next() may also see the coroutine's
// cancellation (operation_aborted) when the client goes away while it waits.
// Empty chunks are allowed and skipped.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual net::awaitable<NextChunk> next() = 0;
};

struct Response {
  unsigned status = 200;
  HeaderList headers;  // written in this order; names should be lower case
  std::string body;    // the body, unless `stream` is set
  std::unique_ptr<BodySource> stream;  // when set, the body comes from here and `body` is ignored

  Response() = default;
  explicit Response(unsigned s) : status(s) {}
  Response(unsigned s, HeaderList h, std::string b) : status(s), headers(std::move(h)), body(std::move(b)) {}

  // Appends a header (names may repeat).
  Response& add_header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

// A plain-text answer: `content-type: text/plain; charset=utf-8`.
inline Response text_response(unsigned status, std::string body) {
  Response r(status);
  r.add_header("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// A JSON answer: `content-type: application/json` and the body as given.
inline Response json_response(unsigned status, std::string body) {
  Response r(status);
  r.add_header("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

// A streamed answer with the given head.
inline Response stream_response(unsigned status, HeaderList headers, std::unique_ptr<BodySource> source) {
  Response r(status);
  r.headers = std::move(headers);
  r.stream = std::move(source);
  return r;
}

}  // namespace tollmark::http
