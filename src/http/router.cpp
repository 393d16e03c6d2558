/*
 * Checks a request head against the route table and either answers at once (OPTIONS, 404, 405,
 * 415) or hands back the route whose handler is to run. handle() chains admit() and run() for a
 * request that is already complete; a caller that still has to read the body calls the two itself
 * and reads in between. Answers from either step pass through add_cors_headers(). The Route
 * pointer in an Admission points into the router's own table, so the Router must outlive it.
 */
#include "http/router.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>

#include "http/json_body.hpp"
#include "logging/log.hpp"
#include "logging/task_failure.hpp"

namespace tollmark::http {

bool MethodFilter::takes(std::string_view method) const {
  if (any_) return true;
  for (const auto& m : methods_) {
    if (m == method) return true;
    if (method == "HEAD" && m == "GET") return true;
  }
  return false;
}

std::string MethodFilter::allow() const {
  // A list that names HEAD itself must not get a second one after GET: both {"GET"} and {"GET",
  // "HEAD"} give "GET,HEAD".
  bool lists_head = false;
  for (const auto& m : methods_) lists_head = lists_head || m == "HEAD";
  std::string out;
  for (const auto& m : methods_) {
    if (!out.empty()) out += ',';
    out += m;
    if (m == "GET" && !lists_head) out += ",HEAD";
  }
  return out;
}

void add_cors_headers(Response& response) {
  // Browsers reject an answer with two allow-origin headers, so one set by the handler goes first.
  // The comparison is exact and relies on lower-case names.
  std::erase_if(response.headers, [](const Header& h) { return h.name == "access-control-allow-origin"; });
  response.headers.reserve(response.headers.size() + 2);
  response.add_header("access-control-allow-origin", std::string(kCorsAllowOrigin));
  response.add_header("vary", std::string(kCorsVary));
}

namespace {

// The CORS layer's own answer to OPTIONS; `allow` when the route does not list OPTIONS itself.
Response options_answer(const Route* route) {
  Response r(200);
  add_cors_headers(r);
  r.add_header("access-control-allow-methods", std::string(kCorsAllowMethods));
  r.add_header("access-control-allow-headers", std::string(kCorsAllowHeaders));
  if (route && !route->methods.any() && !route->methods.takes("OPTIONS")) r.add_header("allow", route->methods.allow());
  return r;
}

Response with_cors(Response r) {
  add_cors_headers(r);
  return r;
}

}  // namespace

Router::Router(std::vector<Route> routes) : routes_(std::move(routes)) {}

Admission Router::admit(const Request& head) const {
  const Route* route = nullptr;
  // The first match wins if a path is listed twice.
  for (const auto& r : routes_)
    if (r.path == head.path) {
      route = &r;
      break;
    }
  // Comes before the 404 and 405 checks so that a preflight succeeds on any path; `route` may be
  // null here.
  if (head.method == "OPTIONS") return {options_answer(route), nullptr};
  if (!route) return {with_cors(Response(404)), nullptr};
  if (!route->methods.takes(head.method)) {
    Response r(405);
    r.add_header("allow", route->methods.allow());
    return {with_cors(std::move(r)), nullptr};
  }
  if (route->body.kind == BodyRule::Kind::Json && !is_json_content_type(head.headers))
    return {with_cors(unsupported_media_type()), nullptr};
  return {std::nullopt, route};
}

net::awaitable<Response> Router::run(const Route& route, Request request) const {
  Response response;
  // co_await is not allowed inside a catch block, so the exception is kept and examined after it.
  std::exception_ptr failure;
  try {
    response = co_await route.handler(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The client went away and the stream's coroutine was cancelled: not a handler fault, and
    // no answer is wanted. Without a cancellation, operation_aborted is a failure like any other.
    bool cancelled = (co_await net::this_coro::cancellation_state).cancelled() != net::cancellation_type::none;
    if (cancelled) {
      try {
        std::rethrow_exception(failure);
      } catch (const boost::system::system_error& e) {
        // Any other exception, even after a cancellation, goes on to the log and the 500.
        if (e.code() == boost::asio::error::operation_aborted) throw;
      } catch (...) {
      }
    }
    std::string text = logging::exception_text(failure);
    if (text.empty()) text = "exception";
    logging::error(logging::kServerTarget, "Handler for {} failed: {}", route.path, text);
    response = Response(500);
  }
  add_cors_headers(response);
  co_return response;
}

net::awaitable<Response> Router::handle(Request request) const {
  Admission a = admit(request);
  if (a.answer) co_return std::move(*a.answer);
  co_return co_await run(*a.route, std::move(request));
}

}  // namespace tollmark::http
