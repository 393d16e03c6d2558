#pragma once
// The keyword intent classifier and the plain text of a message's content.
//
// classify_intent looks at the last user message only, lower-cases it (full
// Unicode lower-casing) and tries eight fixed keyword lists in a fixed order;
// the first list with a keyword anywhere in the text decides.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/chat.hpp"

namespace tollmark {

enum class Intent : std::uint8_t {
  SHELL,
  SIMPLE_CODE,
  DEBUG,
  ARCHITECTURE,
  EXPLORATION,
  REVIEW,
  META,
  VISION,
  UNKNOWN,
};

// "SHELL", "SIMPLE_CODE", ...: the name logs show and intent lists use.
std::string_view intent_name(Intent intent) noexcept;

// True when some entry of `names` equals the intent's name ignoring ASCII case
// (same length, A-Z folded onto a-z, nothing else folded).
bool intent_listed(const std::vector<std::string>& names, Intent intent) noexcept;

struct IntentResult {
  Intent intent = Intent::UNKNOWN;
  // One of 0.9f, 0.8f, 0.75f, 0.7f, 0.3f.
  float confidence = 0.3f;
  std::string reasoning;

  friend bool operator==(const IntentResult&, const IntentResult&) = default;
};

// The threshold test of the fast route, on 32-bit floats on both sides (so that
// 0.8f reaches 0.8f); false when either side is NaN.
inline bool reaches_threshold(float confidence, float threshold) noexcept { return confidence >= threshold; }

// The intent of the last user message. Never fails.
IntentResult classify_intent(const std::vector<ChatMessage>& messages);

// The plain text of a content: the string itself, or the texts of the text
// parts joined with "\n" (image parts add nothing, not even a separator).
std::string content_text(const MessageContent& content);

// The content with every text lower-cased (full Unicode lower-casing); image
// parts are copied as they are.
MessageContent lowercase_content(const MessageContent& content);

// True when content_text(content) holds `keyword` as a plain substring.
bool content_contains(const MessageContent& content, std::string_view keyword);

}  // namespace tollmark
