// Records built in code, as the handlers build the outgoing requests.

#include <gtest/gtest.h>

#include "records/chat.hpp"

namespace tollmark {
namespace {

// A request using both kinds of content, string and parts, with kept keys on the request and on
// one message. Temperature, top_p, max_tokens and stop stay unset on purpose, so that the write
// test also covers their omission.
ChatCompletionRequest sample() {
  ChatCompletionRequest r;
  r.model = "local-7b";
  ChatMessage sys;
  sys.role = Role::System;
  sys.content = "be brief";
  ChatMessage usr;
  usr.role = Role::User;
  usr.content = std::vector<ContentPart>{ContentPart::make_text("what is this?"),
                                         ContentPart::make_image_url({"https://x/img.png", "auto"})};
  usr.extra["cache_control"] = json::Value::object({{"type", "ephemeral"}});
  r.messages = {sys, usr};
  r.stream = true;
  r.stream_options = StreamOptions{true};
  // Set before the tools here but written after them, which shows that the output follows the
  // declared order and not the order of assignment.
  r.tool_choice = ToolChoice(ToolChoiceObject{"function", {"lookup"}});
  r.tools = std::vector<Tool>{{"function", {"lookup", "finds things", json::Value::object({{"type", "object"}})}}};
  r.extra["user"] = "dev";
  return r;
}

// Unset optional fields leave no trace, not even a null. The kept key of a message closes that
// message, and the one of the request comes last of all.
TEST(ChatWriteTest, WritesDeclaredOrderWithExtraAfterTheKnownFields) {
  EXPECT_EQ(write_json(sample()),
            R"({"model":"local-7b","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":[{"type":"text","text":"what is this?"},{"type":"image_url","image_url":{"url":"https://x/img.png","detail":"auto"}}],"cache_control":{"type":"ephemeral"}}],)"
            R"("stream":true,"stream_options":{"include_usage":true},)"
            R"("tools":[{"type":"function","function":{"name":"lookup","description":"finds things","parameters":{"type":"object"}}}],)"
            R"("tool_choice":{"type":"function","function":{"name":"lookup"}},"user":"dev"})");
}

TEST(ChatWriteTest, WritesOneMessageAndEveryRole) {
  ChatMessage m;
  m.content = "";
  const char* want[] = {R"({"role":"system","content":""})", R"({"role":"user","content":""})",
                        R"({"role":"assistant","content":""})", R"({"role":"tool","content":""})"};
  // The cast relies on the enumerators having the values 0 to 3 in the order system, user,
  // assistant, tool, and the expected texts are indexed the same way.
  for (int i = 0; i < 4; ++i) {
    m.role = static_cast<Role>(i);
    EXPECT_EQ(write_json(m), want[i]);
  }
  m.role = Role::Assistant;
  // The arguments are JSON text held in a string, so they are written quoted, with their inner
  // quotes escaped, and not as a nested object.
  m.tool_calls = std::vector<ToolCall>{{"call_1", "function", {"run", "{\"cmd\":\"ls\"}"}}};
  m.name = "bot";
  EXPECT_EQ(write_json(m),
            R"({"role":"assistant","content":"","name":"bot","tool_calls":[{"id":"call_1","type":"function","function":{"name":"run","arguments":"{\"cmd\":\"ls\"}"}}]})");
}

// Changes the copy at several depths, a part, a nested kept value, a top-level one and an optional
// record, and then looks for each change in the original.
TEST(ChatWriteTest, CloneIsDeep) {
  const ChatCompletionRequest original = sample();
  ChatCompletionRequest copy = original.clone();
  // Must come before the changes, while both are still meant to be equal.
  EXPECT_EQ(copy, original);
  copy.messages[1].content.parts()[0].text = "changed";
  copy.messages[1].extra["cache_control"]["type"] = "persistent";
  copy.extra["user"] = "other";
  copy.stream_options->include_usage = false;
  EXPECT_EQ(original.messages[1].content.parts()[0].text, "what is this?");
  EXPECT_EQ(original.messages[1].extra.find("cache_control")->find("type")->as_string(), "ephemeral");
  EXPECT_EQ(original.extra.find("user")->as_string(), "dev");
  EXPECT_TRUE(original.stream_options->include_usage);
  const ChatMessage m = original.messages[1].clone();
  EXPECT_EQ(m, original.messages[1]);
}

}  // namespace
}  // namespace tollmark
