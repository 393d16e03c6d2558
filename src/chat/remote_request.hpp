#pragma once
// What both chat flows share: the client's authorization, the request sent to a remote
// upstream or to the local model endpoint, the copied rate-limit headers, the token usage of a
// whole answer, and the elapsed-seconds figure of the log lines.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/http_client.hpp"
#include "http/header.hpp"
#include "records/chat.hpp"
#include "routing/upstream.hpp"

namespace tollmark::chat {

// The first `authorization` value when every byte is TAB or 0x20-0x7E (an empty value gives
// the empty text); absent otherwise.
std::optional<std::string> client_authorization(const http::HeaderList& headers);

// What follows "Bearer " or "bearer " in the client authorization, unchanged.
std::optional<std::string_view> bearer_token(const std::optional<std::string>& authorization);

// "Bearer {}".
std::string format_bearer(std::string_view api_key);

// A POST to `target.url` + "/chat/completions" with the request as its JSON body,
// `content-type`, then `authorization` (the upstream's key, else the client's value), then
// `user-agent` (the upstream's only). `auth_source` names the authorization case taken:
// "upstream-config", "client-passthrough" or "none".
struct RemoteRequest {
  client::Request request;
  std::string_view auth_source;
};
RemoteRequest build_remote_request(const ResolvedUpstream& target, const ChatCompletionRequest& request,
                                   const std::optional<std::string>& authorization);

// A POST to `endpoint` unchanged with the request as its JSON body and `content-type` only.
client::Request build_local_request(const std::string& endpoint, const ChatCompletionRequest& request);

// The upstream headers an answer passes on: names beginning "x-ratelimit-" or
// "x-request-limit", values of TAB and 0x20-0x7E only, grouped by name in order of first
// appearance.
http::HeaderList rate_limit_headers(const http::HeaderList& upstream);

// `usage.prompt_tokens` and `usage.completion_tokens` of a whole JSON answer body: each an
// unsigned 64-bit integer, else 0; both 0 when the body does not parse.
struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};
TokenUsage token_usage(std::string_view body);

// True when the task answering the request was cancelled: the server gave up on it (the
// client went away). A call that failed for that reason is no failure of the upstream: it is
// not logged and nothing more is done for the request.
boost::asio::awaitable<bool> request_abandoned();

// Seconds since `start` as the log lines show them: whole seconds plus nanoseconds / 1e9, as
// a 32-bit float.
float elapsed_secs(std::chrono::steady_clock::time_point start);

}  // namespace tollmark::chat
