#pragma once
// The non-streamed call to the local model endpoint (`llm.endpoint`).

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "errors/errors.hpp"
#include "errors/result.hpp"
#include "http/message.hpp"
#include "records/chat.hpp"
#include "state/state.hpp"

namespace tollmark::chat {

// Sends `request` to `llm.endpoint` unchanged (no authorization, no user agent) and passes the
// answer back: the local status, `content-type` "application/json" only, the body bytes as
// they came. Records a LocalNonStream trace under `profile` once the whole body was read.
// A failed send or body read is an Upstream error and records nothing.
boost::asio::awaitable<result<http::Response, AppError>> call_local_llm(ChatCompletionRequest request,
                                                                        const AppState& state,
                                                                        std::optional<std::string> profile);

}  // namespace tollmark::chat
