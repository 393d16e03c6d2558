#pragma once
// The outgoing HTTP client: one per process, shared by every handler on every worker thread.
// Built over several io_contexts (one per thread), it has an engine on each, and a request goes
// through the engine of the thread it is sent from.
//
//   client::Request req{"POST", url, {{"content-type", "application/json"}}, body};
//   auto sent = co_await client->send(std::move(req));   // (no braced temporary here: see send)
//   if (!sent) { log(error_chain(sent.error())); ... }
//   client::Response& res = *sent;            // res.status, res.headers (ordered)
//   for (;;) {
//     auto chunk = co_await res.body.next();  // chunk, end (nullopt) or failure
//     if (!chunk) break;                      // chunk.error(): is_body(), is_timeout()...
//     if (!*chunk) break;                     // end of body
//     relay(**chunk);
//   }
//
// The total time-out runs from send() until the body has been read to its end. A body that is
// not pulled pauses the transfer once a bounded amount is buffered. Dropping the body, or
// cancelling a coroutine waiting in send() or next() (Asio cancellation slot), cancels the
// transfer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_error.hpp"
#include "client/proxy.hpp"
#include "errors/result.hpp"
#include "text/header.hpp"

namespace tollmark::client {

namespace detail {
class Transfer;
class Engine;
class CurlShare;
struct TransferSettings;
}  // namespace detail

struct Request {
  std::string method;        // "GET", "POST", ...
  std::string url;           // absolute http:// or https:// URL
  text::HeaderList headers;  // sent in this order; names as given
  std::string body;          // sent as the request body when not empty (POST always sends one)
};

struct ResponseHead {
  unsigned status = 0;
  text::HeaderList headers;  // in arrival order, lower-case names, raw values
};

// The body of an answer, pulled chunk by chunk. Move-only; dropping it cancels the transfer.
class Body {
 public:
  Body() = default;
  Body(Body&&) noexcept = default;
  Body& operator=(Body&& other) noexcept;
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body();

  // The next chunk as it arrived, std::nullopt at the end of the body, or the failure that cut
  // the body (after a failure every further call gives it again).
  boost::asio::awaitable<result<std::optional<std::string>, ClientError>> next();
  // The rest of the body in one piece.
  boost::asio::awaitable<result<std::string, ClientError>> read_all();

  // Cancels the transfer now; next() then reports the end as a failure.
  void cancel();
  bool valid() const noexcept { return transfer_ != nullptr; }

 private:
  friend class HttpClient;
  explicit Body(std::shared_ptr<detail::Transfer> t) : transfer_(std::move(t)) {}
  std::shared_ptr<detail::Transfer> transfer_;
};

struct Response : ResponseHead {
  Body body;
};

struct ClientOptions {
  // Unset values keep the library's defaults.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From send() until the body is read to its end; zero makes every request fail at once.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::seconds> pool_idle_timeout;  // idle pooled connections kept
  std::optional<std::chrono::seconds> tcp_keepalive;      // idle time and probe interval
  std::optional<ProxySettings> proxy;                     // unset: ProxySettings::from_env()
  // Number of transfer engines (each its own connection pool on its own strand); 0 = by CPU count.
  // A client built over several executors has one engine on each instead.
  unsigned engines = 0;
  // Bytes of body held for a reader before the transfer is paused.
  std::size_t max_buffered_body = 256 * 1024;
  // A PEM file of CA certificates trusted in place of the default bundle file; the gateway
  // leaves it unset (tests trust their own certificates through it).
  std::optional<std::string> ca_file;
};

class HttpClient {
 public:
  // Builds a client whose transfers run on `executor` (an io_context's executor). The
  // io_context must outlive the client.
  static result<std::shared_ptr<HttpClient>, ClientError> create(boost::asio::any_io_executor executor,
                                                                  ClientOptions options = {});
  // Builds a client with one engine on each of `executors` (each an io_context run by one
  // thread). A request sent from one of those threads goes through that thread's engine; one
  // sent from elsewhere through the least busy engine. The io_contexts must outlive the client.
  static result<std::shared_ptr<HttpClient>, ClientError> create(
      const std::vector<boost::asio::any_io_executor>& executors, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and waits for the answer head (redirects followed). Safe to call from any
  // thread and any number of coroutines at once.
  // Build the Request as a named variable and move it in: g++ 12 frees the heap parts of a
  // braced temporary written inside a co_await expression twice (`co_await c.send(Request{...})`
  // corrupts memory; `Request r{...}; co_await c.send(std::move(r));` is fine).
  boost::asio::awaitable<result<Response, ClientError>> send(Request request);

  const ClientOptions& options() const noexcept { return options_; }

 private:
  HttpClient(ClientOptions options, std::vector<std::shared_ptr<detail::Engine>> engines);
  static result<std::shared_ptr<HttpClient>, ClientError> build(
      const std::vector<boost::asio::any_io_executor>& executors, ClientOptions options,
      std::shared_ptr<detail::CurlShare> shared, std::shared_ptr<detail::TransferSettings> settings);
  detail::Engine& pick_engine();
  static boost::asio::awaitable<result<Response, ClientError>> wait_head(std::shared_ptr<detail::Transfer> t);
  static boost::asio::awaitable<result<Response, ClientError>> failed(ClientError e);

  ClientOptions options_;
  std::vector<std::shared_ptr<detail::Engine>> engines_;
  bool per_thread_ = false;  // one engine per context: a request takes its thread's engine
};

}  // namespace tollmark::client
