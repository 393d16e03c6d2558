/*
 * Binds paths to handlers and adapts those handlers to the one shape the router calls: a request
 * in, an awaitable response out. The table's lambdas add the shared state to the request and start
 * a small coroutine, which passes references to both on to the code that does the work. The chat
 * entry does more, since it parses the body first and turns failures into responses.
 */
#include "server/routes.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <string>
#include <utility>

#include "chat/handler.hpp"
#include "http/json_body.hpp"
#include "models/models.hpp"
#include "records/chat.hpp"
#include "trace/stats_document.hpp"

namespace tollmark {

namespace net = boost::asio;

namespace {

net::awaitable<http::Response> health_route(http::Request) { co_return health(); }

net::awaitable<http::Response> stats_route(std::shared_ptr<const AppState> state, http::Request) {
  // get_stats runs without suspending; an exception it throws passes through this coroutine to
  // whoever awaits it.
  co_return get_stats(*state);
}

// The model and Ollama routes: each coroutine holds the state until its handler is done.
net::awaitable<http::Response> models_route(std::shared_ptr<const AppState> state, http::Request) {
  co_return co_await list_models(*state);
}

// The request is taken by value so that it lives in the coroutine's frame, and its headers stay
// valid while ollama_ps is suspended.
net::awaitable<http::Response> ollama_ps_route(std::shared_ptr<const AppState> state, http::Request request) {
  co_return co_await ollama_ps(*state, request.headers);
}

net::awaitable<http::Response> ollama_tags_route(std::shared_ptr<const AppState> state, http::Request request) {
  co_return co_await ollama_tags(*state, request.headers);
}

net::awaitable<http::Response> ollama_show_route(std::shared_ptr<const AppState> state, http::Request request) {
  co_return co_await ollama_show(*state, request.headers, request.body);
}

}  // namespace

http::Response health() { return http::json_response(200, std::string(kHealthDocument)); }

http::Response get_stats(const AppState& state) {
  auto doc = stats_document(state.config, *state.requests_processed, *state.stats);
  if (!doc) {
    // A writer failed while holding the statistics lock: no document can be made. The
    // request ends without an answer, as when the client goes away.
    throw boost::system::system_error(net::error::operation_aborted);
  }
  return http::json_response(200, std::move(*doc));
}

net::awaitable<http::Response> chat_completions_entry(std::shared_ptr<const AppState> state, http::Request request) {
  // The handler's inputs in order: the state, the headers, then the body as the records.
  http::HeaderList headers = std::move(request.headers);
  // Only the headers have been moved out of the request, so its body is still intact here.
  auto parsed = read_chat_completion_request(request.body);
  if (!parsed) {
    const json::ReadError& e = parsed.error();
    // A refused body ends the request before the chat handler is called; malformed() chooses
    // between the two refusals.
    co_return e.malformed() ? http::json_syntax_error(e.detail()) : http::json_data_error(e.detail());
  }
  auto answered = co_await chat::chat_completions(*state, std::move(headers), std::move(*parsed));
  if (!answered) co_return error_response(std::move(answered.error()));
  co_return std::move(*answered);
}

// The lambdas are plain functions that pass a copy of the state as an argument. The coroutine's
// frame thus owns its own share and does not depend on the lambda outliving a suspension. The two
// rows whose handlers read the body also carry http::json_body().
std::vector<http::Route> route_table(std::shared_ptr<const AppState> state) {
  return {
      {"/v1/chat/completions", http::any_method,
       [state](http::Request r) { return chat_completions_entry(state, std::move(r)); }, http::json_body()},
      {"/v1/models", http::any_method, [state](http::Request r) { return models_route(state, std::move(r)); }},
      {"/health", http::any_method, health_route},
      {"/stats", http::any_method, [state](http::Request r) { return stats_route(state, std::move(r)); }},
      {"/ollama/ps", {"GET"}, [state](http::Request r) { return ollama_ps_route(state, std::move(r)); }},
      {"/ollama/tags", {"GET"}, [state](http::Request r) { return ollama_tags_route(state, std::move(r)); }},
      {"/ollama/show", {"POST"}, [state](http::Request r) { return ollama_show_route(state, std::move(r)); },
       http::json_body()},
  };
}

}  // namespace tollmark
