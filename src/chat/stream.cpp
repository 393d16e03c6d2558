#include "chat/stream.hpp"

namespace tollmark::chat {

boost::asio::awaitable<result<http::Response, AppError>> stream_chat_completion(
    const AppState&, ChatCompletionRequest, std::optional<std::string>, bool) {
  co_return fail(AppError::routing("streamed chat completions are not served yet"));
}

}  // namespace tollmark::chat
