#pragma once
// Small builders for the chat messages the routing tests feed in.

#include <string>
#include <utility>

#include "records/chat.hpp"

namespace tollmark::routing_test {

inline ChatMessage message(Role role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

inline ContentPart text_part(std::string text) { return ContentPart::make_text(std::move(text)); }
inline ContentPart image_part() { return ContentPart::make_image_url(ImageUrl{"http://x/y.png", std::nullopt}); }

}  // namespace tollmark::routing_test
