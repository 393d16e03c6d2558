/*
 * Fixes what trim_context keeps of a conversation and how local_context_budget rounds. Each trim
 * case names the surviving messages by index; the test rebuilds the expected list from the input
 * and compares whole messages. The cost limit is twice the budget, counted in bytes: a system
 * message costs its text, another message its text plus 200.
 */
#include "routing/trim.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "messages.hpp"

namespace tollmark {
namespace {

using routing_test::image_part;
using routing_test::message;
using routing_test::text_part;

// The text is all one-byte ASCII letters, so the size given is the exact text cost.
ChatMessage sys(std::size_t bytes) { return message(Role::System, std::string(bytes, 's')); }
ChatMessage usr(std::size_t bytes) { return message(Role::User, std::string(bytes, 'u')); }
ChatMessage asst(std::size_t bytes) { return message(Role::Assistant, std::string(bytes, 'a')); }
ChatMessage tool(std::size_t bytes) { return message(Role::Tool, std::string(bytes, 't')); }


struct TrimCase {
  const char* name;
  std::vector<ChatMessage> messages;
  std::uint64_t budget;
  std::vector<std::size_t> kept;  // indices into messages, in result order
};

// The walk goes from the newest message back and ends at the first misfit, even if an older one
// would fit. With budget 500 the limit is 1000: usr(1) and asst(1) take 201 each, usr(2000) ends
// the walk and the tiny oldest message stays out. Messages before the first kept user message are
// then dropped, which leaves index 3. System messages all stay, move to the front in their own
// order and use up the limit first.
TEST(TrimContextTest, KeepsNewestThatFitFromFirstUser) {
  std::string two_byte_chars;
  for (int i = 0; i < 100; ++i) two_byte_chars += "\u00E9";  // 100 characters, 200 bytes

  const TrimCase cases[] = {
      // 3 x (3896 + 200) = 12288 = 2 x 6144: all three fit exactly; the fourth, tiny, does not.
      {"three 3896-byte messages fill 6144", {usr(1), usr(3896), asst(3896), usr(3896)}, 6144, {1, 2, 3}},
      {"one byte over drops the oldest", {usr(3897), asst(3896), usr(3896)}, 6144, {2}},
      {"walk stops at the first misfit", {usr(1), usr(2000), asst(1), usr(1)}, 500, {3}},
      {"leading assistant and tool dropped", {usr(5000), tool(1), asst(1), usr(1), asst(1)}, 600, {3, 4}},
      {"only an assistant fits", {usr(5000), asst(1)}, 200, {}},
      {"only an assistant fits, systems stay", {sys(3), usr(5000), asst(1)}, 200, {0}},
      {"newest alone too big", {sys(1), usr(1), usr(1000)}, 100, {0}},
      {"systems move to the front", {usr(1), sys(2), asst(1), sys(3), usr(1)}, 10000, {1, 3, 0, 2, 4}},
      {"systems larger than twice the budget", {sys(3000), usr(1)}, 1000, {0}},
      {"budget zero", {usr(0)}, 0, {}},
      {"system bytes carry no overhead, 400 fits", {sys(100), usr(200)}, 250, {0, 1}},
      {"system bytes carry no overhead, 401 does not", {sys(100), usr(201)}, 250, {0}},
      {"bytes not characters: 400 fits", {message(Role::User, two_byte_chars)}, 200, {0}},
      {"bytes not characters: 400 exceeds 398", {message(Role::User, two_byte_chars)}, 199, {}},
      {"image-only costs 200", {message(Role::User, std::vector{image_part()})}, 100, {0}},
      {"two parts cost their bytes + 1 + 200: 205 > 204",
       {message(Role::User, std::vector{text_part("ab"), image_part(), text_part("cd")})}, 102, {}},
      {"two parts cost their bytes + 1 + 200: 205 <= 206",
       {message(Role::User, std::vector{text_part("ab"), image_part(), text_part("cd")})}, 103, {0}},
      {"empty input", {}, 6144, {}},
      {"huge budget keeps everything", {asst(1), usr(10), asst(10)}, std::numeric_limits<std::uint64_t>::max(),
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ChatMessage> out = trim_context(c.messages, c.budget);
    std::vector<ChatMessage> expected;
    for (std::size_t i : c.kept) expected.push_back(c.messages[i]);
    // Has to be ASSERT, as the loop below indexes both vectors up to out.size().
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i], expected[i]);
    }
  }
}

TEST(TrimContextTest, CopiesWholeMessagesAndLeavesInputAlone) {
  ChatMessage s = sys(5);
  s.extra["cache_control"] = json::Value::object({{"type", "ephemeral"}});
  ChatMessage a = asst(5);
  a.name = "helper";
  a.tool_calls = std::vector<ToolCall>{ToolCall{"call_1", "function", ToolCallFunction{"ls", "{\"path\":\".\"}"}}};
  ChatMessage t = tool(5);
  t.tool_call_id = "call_1";
  t.extra["x-note"] = "kept";
  ChatMessage u = message(Role::User, std::vector{text_part("look"), image_part()});
  u.extra["weight"] = 2;

  // The budget is far above the cost, so nothing is dropped and just the order changes: the system
  // message moves ahead of the user message that came first. Names, tool call ids and extra fields
  // must come through unchanged.
  const std::vector<ChatMessage> in = {u, s, a, t, usr(3)};
  const std::vector<ChatMessage> before = in;
  const std::vector<ChatMessage> out = trim_context(in, 100000);
  EXPECT_EQ(in, before);
  const std::vector<ChatMessage> expected = {s, u, a, t, in[4]};
  EXPECT_EQ(out, expected);
}

TEST(LocalContextBudgetTest, ThreeQuartersWithoutOverflow) {
  __extension__ typedef unsigned __int128 u128;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Holds values where shortcuts go wrong. 3 must give 2, but 3 / 4 * 3 gives 0, and max / 3 + 1
  // is the first value whose triple no longer fits in 64 bits. The 128-bit product below gives the
  // reference without wrapping.
  const std::uint64_t values[] = {0, 1, 2, 3, 4, 5, 8192, 8193, 1ull << 62, (1ull << 62) + 3, max / 3 + 1, max - 1, max};
  for (std::uint64_t v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(local_context_budget(v), static_cast<std::uint64_t>(static_cast<u128>(v) * 3 / 4));
  }
  EXPECT_EQ(local_context_budget(8192), 6144u);
}

}  // namespace
}  // namespace tollmark
