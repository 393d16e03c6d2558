#pragma once
// The chat-completions handler: key check, counting, the request log line, then the streamed
// flow, the bypass, the fast local route with its remote fallback, the local model, or the
// remote upstream chosen for the model and key.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "errors/errors.hpp"
#include "errors/result.hpp"
#include "http/header.hpp"
#include "http/message.hpp"
#include "records/chat.hpp"
#include "state/state.hpp"

namespace tollmark::chat {

// The whole non-streamed answer, or the error whose HTTP form answers the client. Streamed
// requests (`stream` true) are handed to stream_chat_completion after the key check, the
// count and the log line.
boost::asio::awaitable<result<http::Response, AppError>> chat_completions(const AppState& state,
                                                                          http::HeaderList headers,
                                                                          ChatCompletionRequest request);

// Sends `request` to the upstream that resolve_upstream chooses for its model and the bearer
// token of `authorization`, and relays the answer: its status, `content-type`
// "application/json", the rate-limit headers, `x-tollmark-request-id` (unless bypassed) and
// the body bytes unchanged. Records a RemoteNonStream (RemoteBypass) trace once the whole body
// was read; a failed send or body read is an Upstream error and records nothing.
boost::asio::awaitable<result<http::Response, AppError>> forward_remote(const AppState& state,
                                                                        ChatCompletionRequest request,
                                                                        std::optional<std::string> authorization,
                                                                        bool bypass);

}  // namespace tollmark::chat
