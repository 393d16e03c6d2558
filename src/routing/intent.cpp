/*
 * Classifies a conversation by keywords found in its latest user message, and offers the text
 * helpers that work on message content. classify_intent lower-cases and joins the texts in one
 * pass, asks first_matching_list for the index of a matching list, and copies that list's intent,
 * confidence and reasoning into the result. When there is no usable message or no match, it falls
 * back to UNKNOWN with confidence 0.3.
 */
#include "routing/intent.hpp"

#include <algorithm>

#include "routing/keywords.hpp"
#include "routing/lowercase.hpp"
#include "text/ascii.hpp"

namespace tollmark {
namespace {

// Indexed by the numeric value of Intent, so the order must follow the enum. UNKNOWN must stay
// last, because intent_name returns the last entry for a value out of range.
constexpr std::string_view kIntentNames[] = {"SHELL",       "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION",
                                             "REVIEW",      "META",        "VISION", "UNKNOWN"};

constexpr std::string_view kNoUserMessage = "No user message found";
constexpr std::string_view kNoPatternMatched = "No patterns matched, using default";

IntentResult unknown(std::string_view reasoning) { return {Intent::UNKNOWN, 0.3f, std::string(reasoning)}; }

// The texts of a content joined as content_text joins them, each passed through
// append(out, text) on its way into the result.
template <class Append>
std::string join_texts(const MessageContent& content, Append append) {
  std::string out;
  if (content.is_text()) {
    append(out, content.text());
    return out;
  }
  bool first = true;
  for (const ContentPart& part : content.parts()) {
    if (!part.is_text()) continue;
    // A flag rather than a test for empty output, so that empty text parts keep their separator:
    // "" and "a" join to "\na".
    if (!first) out.push_back('\n');
    first = false;
    append(out, part.text);
  }
  return out;
}

// content_text(lowercase_content(content)) without copying image parts.
std::string lowered_text(const MessageContent& content) { return join_texts(content, append_lowercase); }

}  // namespace

std::string_view intent_name(Intent intent) noexcept {
  const auto i = static_cast<std::size_t>(intent);
  return i < std::size(kIntentNames) ? kIntentNames[i] : kIntentNames[std::size(kIntentNames) - 1];
}

bool intent_listed(const std::vector<std::string>& names, Intent intent) noexcept {
  const std::string_view name = intent_name(intent);
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return text::iequals_ascii(n, name); });
}

std::string content_text(const MessageContent& content) {
  return join_texts(content, [](std::string& out, std::string_view text) { out += text; });
}

MessageContent lowercase_content(const MessageContent& content) {
  if (content.is_text()) return MessageContent(lowercase_text(content.text()));
  std::vector<ContentPart> parts = content.parts();
  for (ContentPart& part : parts)
    if (part.is_text()) part.text = lowercase_text(part.text);
  return MessageContent(std::move(parts));
}

// The search is case-sensitive and runs on the joined text: parts "foo" and "bar" do not contain
// "foobar", since a newline lies between them.
bool content_contains(const MessageContent& content, std::string_view keyword) {
  return content_text(content).find(keyword) != std::string::npos;
}

IntentResult classify_intent(const std::vector<ChatMessage>& messages) {
  // Searching from the back finds the latest user message, even when assistant or tool messages
  // follow it.
  auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                [](const ChatMessage& m) { return m.role == Role::User; });
  if (last_user == messages.rend()) return unknown(kNoUserMessage);
  const MessageContent& content = last_user->content;
  const std::string lowered = lowered_text(content);
  // An empty string or an empty list counts as no message; a list of image
  // parts (or of empty texts) does not.
  if (content.is_text() ? lowered.empty() : content.parts().empty()) return unknown(kNoUserMessage);

  const int list = routing_detail::first_matching_list(lowered);
  if (list < 0) return unknown(kNoPatternMatched);
  const routing_detail::KeywordList& l = routing_detail::keyword_lists()[static_cast<std::size_t>(list)];
  // The list's intent is cast without a check, so its numbers must agree with the order of the
  // Intent enum.
  return {static_cast<Intent>(l.intent), l.confidence, std::string(l.reasoning)};
}

}  // namespace tollmark
