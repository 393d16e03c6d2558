#pragma once
// The route table and the CORS layer in front of it.
//
//   http::Router router({
//       {"/health",      http::any_method, health},
//       {"/ollama/ps",   {"GET"},          ollama_ps},
//       {"/ollama/show", {"POST"},         ollama_show, http::json_body()},
//   });
//
// Paths match exactly. A route listing GET also takes HEAD (the handler runs, the answer goes
// out without its body). Unknown paths get 404, other methods 405 with `allow`; every OPTIONS
// request, on any path, is answered by the CORS layer and reaches no handler. Every answer
// carries `access-control-allow-origin` and `vary`.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace tollmark::http {

using Handler = std::function<net::awaitable<Response>(Request)>;

// The methods a route takes: any method, or a list.
class MethodFilter {
 public:
  struct AnyTag {};
  MethodFilter(AnyTag) : any_(true) {}
  MethodFilter(std::initializer_list<std::string> methods) : methods_(methods) {}
  explicit MethodFilter(std::vector<std::string> methods) : methods_(std::move(methods)) {}

  bool any() const { return any_; }
  // True when a request with this method reaches the handler (HEAD rides on GET).
  bool takes(std::string_view method) const;
  // The `allow` header value: the methods in order, HEAD after GET ("GET,HEAD", "POST").
  std::string allow() const;

 private:
  bool any_ = false;
  std::vector<std::string> methods_;
};

inline constexpr MethodFilter::AnyTag any_method{};

// How the server reads a request body before the handler runs.
struct BodyRule {
  enum class Kind {
    Discard,  // the handler does not need the body: it is read and dropped, never buffered
    Json,     // a JSON body: content type checked (415), size limited while reading (413)
  };
  Kind kind = Kind::Discard;
  std::size_t limit = 0;  // Json: the largest body accepted, in bytes
};

struct Route {
  std::string path;
  MethodFilter methods;
  Handler handler;
  BodyRule body{};
};

// What the router makes of a request whose head (method, path, headers) has arrived.
struct Admission {
  std::optional<Response> answer;  // set: send this; no handler runs and the body is not needed
  const Route* route = nullptr;    // else: the route; read the body by route->body, then run()
};

class Router {
 public:
  explicit Router(std::vector<Route> routes);

  // Decides on the head alone (request.body is not looked at): OPTIONS, 404, 405, 415.
  Admission admit(const Request& head) const;

  // Runs the route's handler and adds the CORS headers to its answer. A handler that throws is
  // a bug: it is logged and answered 500.
  net::awaitable<Response> run(const Route& route, Request request) const;

  // admit() and run() in one, for callers that already hold the whole request.
  net::awaitable<Response> handle(Request request) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// The CORS layer's fixed values.
inline constexpr std::string_view kCorsAllowOrigin = "*";
inline constexpr std::string_view kCorsAllowMethods = "GET,POST,OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders = "*";
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

// Adds `access-control-allow-origin: *` (replacing one the answer may hold) and `vary`.
void add_cors_headers(Response& response);

}  // namespace tollmark::http
