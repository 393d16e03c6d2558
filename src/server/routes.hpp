#pragma once
// The route table and the handlers of the small routes.
//
// Each row of route_table() is one route; routes are registered in the table's order and
// matched by exact path. Later handlers add their row there.

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/error_answer.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "state/state.hpp"
#include "version/version.hpp"

namespace tollmark {

inline constexpr std::string_view kHealthDocument =
    R"({"service":"tollmark","status":"healthy","version":")" TOLLMARK_VERSION R"("})";

// The routes, in the order of registration, each handler holding `state`.
std::vector<http::Route> route_table(std::shared_ptr<const AppState> state);

// GET/any /health: the fixed health document.
http::Response health();

// Any method /stats: the statistics document. Ends the request without an answer (the
// connection or HTTP/2 stream is closed) when the statistics lock is poisoned.
http::Response get_stats(const AppState& state);

// The chat route's entry: reads the body into the chat records (400/422 plain-text refusals),
// hands the state, the headers and the request to chat::chat_completions, and answers an
// AppError in its HTTP form.
boost::asio::awaitable<http::Response> chat_completions_entry(std::shared_ptr<const AppState> state,
                                                              http::Request request);

// An AppError in its HTTP form.
using http::error_response;

}  // namespace tollmark
