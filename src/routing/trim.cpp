#include "routing/trim.hpp"

#include <algorithm>
#include <limits>

#include "errors/saturating.hpp"

namespace tollmark {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Bytes of content_text(content), without building it.
std::uint64_t content_size(const MessageContent& content) noexcept {
  if (content.is_text()) return content.text().size();
  std::uint64_t size = 0;
  bool first = true;
  for (const ContentPart& part : content.parts()) {
    if (!part.is_text()) continue;
    if (!first) size = saturating_add(size, 1);
    first = false;
    size = saturating_add(size, part.text.size());
  }
  return size;
}

}  // namespace

std::uint64_t local_context_budget(std::uint64_t max_context) noexcept {
  // (4q + r) * 3 / 4 = 3q + 3r / 4, with r < 4.
  return max_context / 4 * 3 + max_context % 4 * 3 / 4;
}

std::vector<ChatMessage> trim_context(const std::vector<ChatMessage>& messages, std::uint64_t budget) {
  std::uint64_t system_size = 0;
  std::size_t system_count = 0;
  for (const ChatMessage& m : messages) {
    if (m.role != Role::System) continue;
    system_size = saturating_add(system_size, content_size(m.content));
    ++system_count;
  }
  // Twice the budget, held at the top of the range when it does not fit.
  const std::uint64_t doubled = budget > kMax / 2 ? kMax : budget * 2;
  const std::uint64_t allowance = system_size > doubled ? 0 : doubled - system_size;

  // Newest first: find the oldest message of the run that fits.
  std::size_t first_kept = messages.size();
  std::uint64_t total = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const ChatMessage& m = messages[i];
    if (m.role == Role::System) continue;
    total = saturating_add(total, saturating_add(content_size(m.content), kMessageOverhead));
    if (total > allowance) break;
    first_kept = i;
  }
  // The kept part begins at its first user message.
  while (first_kept < messages.size() && messages[first_kept].role != Role::User) ++first_kept;

  std::vector<ChatMessage> out;
  out.reserve(system_count + (messages.size() - first_kept));
  for (const ChatMessage& m : messages)
    if (m.role == Role::System) out.push_back(m);
  for (std::size_t i = first_kept; i < messages.size(); ++i)
    if (messages[i].role != Role::System) out.push_back(messages[i]);
  return out;
}

}  // namespace tollmark
