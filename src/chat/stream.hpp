#pragma once
// The streaming chat-completion flow: the chat handler hands every `stream: true` request here.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "errors/result.hpp"
#include "http/message.hpp"
#include "records/chat.hpp"
#include "state/state.hpp"

namespace tollmark::chat {

// `client_authorization`: the request's first `authorization` value when it is visible ASCII.
// `skip_classification`: the admitting profile's skip flag.
boost::asio::awaitable<result<http::Response, AppError>> stream_chat_completion(
    const AppState& state, ChatCompletionRequest request, std::optional<std::string> client_authorization,
    bool skip_classification);

// The host the reachability probe tries after a failed send to the upstream at `base_url`:
// every leading "https://", then every leading "http://", removed, the rest cut before its
// first "/". A port or user part stays.
std::string probe_host(std::string_view base_url);

}  // namespace tollmark::chat
