#pragma once
// The chat-completions wire records: one chat-completion request as clients send it and as the
// gateway sends it on, with the exact JSON rules for both directions.
//
// Reading refuses documents with a json::ReadError (see json/reader.hpp for the 400/422 answer);
// writing is compact, in declared field order, absent optionals left out, and the `extra` keys of
// the request and of each message written after the known fields.
//
// Every field is public data; the records own everything they hold, so a copy is a deep copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/result.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace tollmark {

// The message role; wire texts "system", "user", "assistant", "tool".
enum class Role : unsigned char { System, User, Assistant, Tool };
std::string_view role_text(Role role) noexcept;

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;

  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// One part of a message's content: {"type":"text","text":...} or
// {"type":"image_url","image_url":{...}}. Only the member of `type` is meaningful.
struct ContentPart {
  enum class Type : unsigned char { Text, ImageUrl };

  Type type = Type::Text;
  std::string text;              // Type::Text
  tollmark::ImageUrl image_url;  // Type::ImageUrl

  static ContentPart make_text(std::string text) { return {Type::Text, std::move(text), {}}; }
  static ContentPart make_image_url(tollmark::ImageUrl url) { return {Type::ImageUrl, {}, std::move(url)}; }
  bool is_text() const noexcept { return type == Type::Text; }

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// A message's content: one string (Text) or a list of parts (Parts).
struct MessageContent {
  std::variant<std::string, std::vector<ContentPart>> value;

  MessageContent() = default;
  MessageContent(std::string text) : value(std::move(text)) {}
  MessageContent(const char* text) : value(std::string(text)) {}
  MessageContent(std::vector<ContentPart> parts) : value(std::move(parts)) {}

  bool is_text() const noexcept { return value.index() == 0; }
  bool is_parts() const noexcept { return value.index() == 1; }
  // The text of the Text form; a bug to call on the Parts form.
  const std::string& text() const { return std::get<0>(value); }
  std::string& text() { return std::get<0>(value); }
  // The parts of the Parts form; a bug to call on the Text form.
  const std::vector<ContentPart>& parts() const { return std::get<1>(value); }
  std::vector<ContentPart>& parts() { return std::get<1>(value); }

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct ToolFunction {
  std::string name;
  std::string description;
  json::Value parameters;  // any JSON value, null included

  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct Tool {
  std::string type;  // any text; "function" in practice
  ToolFunction function;

  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text, carried as a string and never parsed

  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolChoiceFunction {
  std::string name;

  friend bool operator==(const ToolChoiceFunction&, const ToolChoiceFunction&) = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;

  friend bool operator==(const ToolChoiceObject&, const ToolChoiceObject&) = default;
};

// "auto", "none", ... (Mode) or {"type":...,"function":{"name":...}} (Object).
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> value;

  ToolChoice() = default;
  ToolChoice(std::string mode) : value(std::move(mode)) {}
  ToolChoice(ToolChoiceObject object) : value(std::move(object)) {}

  bool is_mode() const noexcept { return value.index() == 0; }
  const std::string& mode() const { return std::get<0>(value); }
  const ToolChoiceObject& object() const { return std::get<1>(value); }

  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

struct StreamOptions {
  bool include_usage = false;

  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  json::Object extra;  // every other key of the message

  ChatMessage clone() const { return *this; }
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  json::Object extra;  // every other top-level key of the request

  ChatCompletionRequest clone() const { return *this; }
  friend bool operator==(const ChatCompletionRequest&, const ChatCompletionRequest&) = default;
};

// Reads one request body. Whatever follows the request object is not examined.
result<ChatCompletionRequest, json::ReadError> read_chat_completion_request(std::string_view body);

// Compact JSON of a request (the body of every outgoing chat call) or of one message.
std::string write_json(const ChatCompletionRequest& request);
std::string write_json(const ChatMessage& message);
// Appending forms.
void write_json(std::string& out, const ChatCompletionRequest& request);
void write_json(std::string& out, const ChatMessage& message);

}  // namespace tollmark
