#pragma once
// The model list and the Ollama routes.
//
// /v1/models gathers its entries from the configuration and from the local Ollama server's tag
// list, asked afresh for every request; the /ollama/* routes check the caller's key and hand
// the call to Ollama, giving back its status and body. None of them counts requests or touches
// the statistics.
//
// The handlers read `state` while they run: the caller keeps it alive until they finish.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "errors/result.hpp"
#include "http/header.hpp"
#include "http/message.hpp"
#include "json/value.hpp"
#include "state/state.hpp"

namespace tollmark {

// Every entry carries this creation time.
inline constexpr std::uint64_t kModelCreated = 1700000000;
inline constexpr std::string_view kOwnedByLocal = "tollmark-local";
inline constexpr std::string_view kOwnedByOllama = "ollama";

// Any method /v1/models: 200 with {"data":[...],"object":"list"}. Ollama trouble only logs a
// WARN line and leaves its entries out.
boost::asio::awaitable<http::Response> list_models(const AppState& state);

// The model list document: the configured models, then the names in `ollama_tags` (Ollama's
// tag list document) when given; a document of another shape adds nothing. First id wins.
json::Value model_list(const Config& config, const json::Value* ollama_tags);

// GET /ollama/tags and /ollama/ps: the key check, then Ollama's /api/tags or /api/ps.
boost::asio::awaitable<http::Response> ollama_tags(const AppState& state, const http::HeaderList& headers);
boost::asio::awaitable<http::Response> ollama_ps(const AppState& state, const http::HeaderList& headers);

// POST /ollama/show: `body` is the request body, already checked for its content type and
// size; it is read as one JSON value (400 when it is none) before the key check, and sent on
// compact with sorted keys.
boost::asio::awaitable<http::Response> ollama_show(const AppState& state, const http::HeaderList& headers,
                                                  std::string_view body);

// Sends `method` to the Ollama base address followed by `path`, with `body` written as compact
// JSON when given, and answers with Ollama's status, `content-type: application/json` and its
// body unchanged. Fails with an Upstream error when Ollama cannot be reached or its answer
// cannot be read.
boost::asio::awaitable<result<http::Response, AppError>> ollama_passthrough(const AppState& state,
                                                                           std::string_view method,
                                                                           std::string_view path,
                                                                           std::optional<json::Value> body);

}  // namespace tollmark
