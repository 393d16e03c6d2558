#pragma once
// Cutting a conversation down to the local model's context budget.

#include <cstdint>
#include <vector>

#include "records/chat.hpp"

namespace tollmark {

// Bytes every examined non-system message costs beyond its text.
inline constexpr std::uint64_t kMessageOverhead = 200;

// The budget the chat handlers trim to: max_context * 3 / 4, remainder dropped,
// exact for every max_context (no intermediate overflow near 2^64).
std::uint64_t local_context_budget(std::uint64_t max_context) noexcept;

// Every system message (in input order) followed by the newest other messages
// whose sizes (content_text bytes + 200 each) fit twice the budget less the
// system messages' bytes, cut to begin at a user message. The walk stops at the
// first message that does not fit. Returns copies; the input is unchanged.
std::vector<ChatMessage> trim_context(const std::vector<ChatMessage>& messages, std::uint64_t budget);

}  // namespace tollmark
