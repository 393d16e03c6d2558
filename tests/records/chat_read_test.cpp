// Request bodies through the reader: the refused ones with their class, path and message, the
// accepted ones with the exact bytes written back.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/cursor.hpp"
#include "records/chat.hpp"

namespace tollmark {
namespace {

// Wraps request fields after model and an empty message list.
std::string with(std::string_view fields) { return R"({"model":"m","messages":[])" + std::string(fields) + "}"; }
// A request with one message given by its fields.
std::string message(std::string_view fields) { return R"({"model":"m","messages":[{)" + std::string(fields) + "}]}"; }
// The content is raw JSON text, not a string to be quoted, so a caller wanting a string passes the
// quotes too. user("7") makes a message whose content is the number 7, and user("[]") one with an
// empty list of parts.
std::string user(std::string_view content) { return message(R"("role":"user","content":)" + std::string(content)); }

// Tail of the unknown variant message. The role cases put the offending name in front of it, so a
// new role changes the expected text in this one place.
constexpr const char* kRoles = "one of `system`, `user`, `assistant`, `tool`";

// One refused body with the parts of its error kept apart, so that a failing check shows whether
// the class, the place or the wording went wrong.
struct Refused {
  // Shown by SCOPED_TRACE when a check fails, since all the cases run inside one test.
  const char* name;
  std::string body;
  // In the table 422 marks well-formed JSON of the wrong shape or value, and 400 marks broken
  // syntax. Some well-formed bodies also get 400: a role that is neither a string nor an object, a
  // number out of range such as 1e400, and some arrays with too many elements.
  int status;
  // Keys joined by dots with list indexes in brackets, as in messages[0].tool_calls[0].function.
  // It is empty when the fault belongs to the request object itself.
  std::string path;
  // The wording alone, without the path in front or the line and column behind. Both of those
  // belong to detail().
  std::string message;
};

// Checks status, path and message one by one, then how detail() joins them. A value of the wrong
// type is reported at its own path, such as stop[1], but a missing or repeated field is reported
// at the object that should hold it: a message without role gives messages[0], not
// messages[0].role. A repeated known field is refused even if its first value was null.
TEST(ChatReadTest, RefusesBodiesWithClassPathAndMessage) {
  // Content is either a string or a list of parts, and a value that fits neither gets this one
  // message at the path of the content. The faulty part is not named: in ["text","x"] the path
  // stays messages[0].content. Broken syntax is different, as it keeps its deep path and its own
  // message with status 400.
  const std::string untagged_content = "data did not match any variant of untagged enum MessageContent";
  // The tool choice behaves like content: whatever the mismatch inside it, a wrong type, a missing
  // function or an array with too many elements, the error carries this text and the path
  // tool_choice.
  const std::string untagged_choice = "data did not match any variant of untagged enum ToolChoice";
  // A complete function member for a tool. The cases that use it can then fail only through what
  // stands in front of it, a second type key or broken syntax in an ignored one.
  const std::string tool_fn = R"("function":{"name":"f","description":"d","parameters":{}})";
  // Numbers are judged by how they are written: 1e3 is a float and so no u32, though its value is
  // whole, and it is shown as 1000.0. A tool, its function and the stream options may also come as
  // arrays in field order. One element too few is a 422 giving the length found, as in length 1
  // for a tool of 2, while one too many is a 400 with trailing characters. The request and the
  // messages have no such array form.
  const Refused cases[] = {
      // The document itself.
      {"empty body", "", 400, "", "EOF while parsing a value"},
      {"top-level array", "[]", 422, "", "invalid type: sequence, expected struct ChatCompletionRequest"},
      {"top-level string", R"("x")", 422, "", "invalid type: string \"x\", expected struct ChatCompletionRequest"},
      {"not JSON", "hello", 400, "", "expected value"},
      {"cut short", R"({"model":"m","messages":[)", 400, "messages", "EOF while parsing a list"},
      {"missing both required", "{}", 422, "", "missing field `model`"},
      {"missing messages", R"({"model":"m"})", 422, "", "missing field `messages`"},
      {"duplicate model", R"({"model":"a","messages":[],"model":"b"})", 422, "", "duplicate field `model`"},
      {"duplicate optional, first null", with(R"(,"stream":null,"stream":true)"), 422, "", "duplicate field `stream`"},
      {"trailing comma", R"({"model":"m","messages":[],})", 400, "", "trailing comma"},
      {"key without quotes", R"({model:"m"})", 400, "", "key must be a string"},
      {"missing colon", R"({"model" "m"})", 400, "", "expected `:`"},
      {"missing comma", R"({"model":"m" "messages":[]})", 400, "", "expected `,` or `}`"},
      // Field types and values.
      {"model a number", R"({"model":5,"messages":[]})", 422, "model", "invalid type: integer `5`, expected a string"},
      {"model null", R"({"model":null,"messages":[]})", 422, "model", "invalid type: null, expected a string"},
      {"messages an object", R"({"model":"m","messages":{}})", 422, "messages", "invalid type: map, expected a sequence"},
      {"max_tokens too large", with(R"(,"max_tokens":4294967296)"), 422, "max_tokens", "invalid value: integer `4294967296`, expected u32"},
      {"max_tokens negative", with(R"(,"max_tokens":-1)"), 422, "max_tokens", "invalid value: integer `-1`, expected u32"},
      {"max_tokens with fraction", with(R"(,"max_tokens":100.0)"), 422, "max_tokens", "invalid type: floating point `100.0`, expected u32"},
      {"max_tokens exponent", with(R"(,"max_tokens":1e3)"), 422, "max_tokens", "invalid type: floating point `1000.0`, expected u32"},
      {"max_tokens large float shown without exponent", with(R"(,"max_tokens":1e20)"), 422, "max_tokens", "invalid type: floating point `100000000000000000000.0`, expected u32"},
      {"max_tokens small float shown without exponent", with(R"(,"max_tokens":-1.5e-7)"), 422, "max_tokens", "invalid type: floating point `-0.00000015`, expected u32"},
      {"max_tokens string", with(R"(,"max_tokens":"100")"), 422, "max_tokens", "invalid type: string \"100\", expected u32"},
      {"temperature string", with(R"(,"temperature":"hot")"), 422, "temperature", "invalid type: string \"hot\", expected f32"},
      {"temperature out of range", with(R"(,"temperature":1e400)"), 400, "temperature", "number out of range"},
      {"stream a string", with(R"(,"stream":"yes")"), 422, "stream", "invalid type: string \"yes\", expected a boolean"},
      {"stop a string", with(R"(,"stop":"x")"), 422, "stop", "invalid type: string \"x\", expected a sequence"},
      {"stop holding a number", with(R"(,"stop":["a",1])"), 422, "stop[1]", "invalid type: integer `1`, expected a string"},
      {"escaped string shown with escapes", with(R"(,"stream":"a\"b\n")"), 422, "stream", R"(invalid type: string "a\"b\n", expected a boolean)"},
      {"control characters shown as debug escapes", with(R"(,"stream":"\u0000\u001b\u007f\u0085")"), 422, "stream", R"(invalid type: string "\u{0}\u{1b}\u{7f}\u{85}", expected a boolean)"},
      // Messages.
      {"message not an object", R"({"model":"m","messages":["hi"]})", 422, "messages[0]", "invalid type: string \"hi\", expected struct ChatMessage"},
      {"message as array", R"({"model":"m","messages":[["user","hi"]]})", 422, "messages[0]", "invalid type: sequence, expected struct ChatMessage"},
      {"message missing both", R"({"model":"m","messages":[{}]})", 422, "messages[0]", "missing field `role`"},
      {"second message without role", R"({"model":"m","messages":[{"role":"user","content":""},{"content":"x"}]})", 422, "messages[1]", "missing field `role`"},
      {"content missing", message(R"("role":"assistant","tool_calls":[])"), 422, "messages[0]", "missing field `content`"},
      {"null content with tool_calls", message(R"("role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}])"), 422, "messages[0].content", untagged_content},
      {"content a number", user("7"), 422, "messages[0].content", untagged_content},
      {"content an object", user(R"({"type":"text","text":"x"})"), 422, "messages[0].content", untagged_content},
      {"unknown part type", user(R"([{"type":"audio","data":"x"}])"), 422, "messages[0].content", untagged_content},
      {"part without text", user(R"([{"type":"text"}])"), 422, "messages[0].content", untagged_content},
      {"part without type", user(R"([{"text":"x"}])"), 422, "messages[0].content", untagged_content},
      {"part with type twice", user(R"([{"type":"text","type":"text","text":"x"}])"), 422, "messages[0].content", untagged_content},
      {"part with text twice", user(R"([{"type":"text","text":"x","text":"y"}])"), 422, "messages[0].content", untagged_content},
      {"part type index 2", user(R"([{"type":2,"text":"x"}])"), 422, "messages[0].content", untagged_content},
      {"image without url", user(R"([{"type":"image_url","image_url":{"detail":"low"}}])"), 422, "messages[0].content", untagged_content},
      {"image url array too long", user(R"([{"type":"image_url","image_url":["u",null,1]}])"), 422, "messages[0].content", untagged_content},
      {"one faulty part among good", user(R"(["text","x"])"), 422, "messages[0].content", untagged_content},
      {"syntax inside content wins", user(R"([{"type":"audio"},{"text":x}])"), 400, "messages[0].content[1].text", "expected value"},
      {"role capitalised", message(R"("role":"User","content":"x")"), 422, "messages[0].role", std::string("unknown variant `User`, expected ") + kRoles},
      {"role a number", message(R"("role":1,"content":"x")"), 400, "messages[0].role", "expected value"},
      {"role null", message(R"("role":null,"content":"x")"), 400, "messages[0].role", "expected value"},
      {"role an array", message(R"("role":["user"],"content":"x")"), 400, "messages[0].role", "expected value"},
      {"role object unknown", message(R"("role":{"boss":null},"content":"x")"), 422, "messages[0].role", std::string("unknown variant `boss`, expected ") + kRoles},
      {"role object with value", message(R"("role":{"user":1},"content":"x")"), 422, "messages[0].role", "invalid type: integer `1`, expected unit"},
      {"role object with two keys", message(R"("role":{"user":null,"tool":null},"content":"x")"), 400, "messages[0].role", "expected value"},
      {"role object empty", message(R"("role":{},"content":"x")"), 400, "messages[0].role", "expected value"},
      {"tool_calls not a list", message(R"("role":"assistant","content":"","tool_calls":{})"), 422, "messages[0].tool_calls", "invalid type: map, expected a sequence"},
      {"tool call without arguments", message(R"("role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f"}}])"), 422, "messages[0].tool_calls[0].function", "missing field `arguments`"},
      {"name a number", message(R"("role":"user","content":"","name":3)"), 422, "messages[0].name", "invalid type: integer `3`, expected a string"},
      // Tools and the tool choice.
      {"tool without description", with(R"(,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}])"), 422, "tools[0].function", "missing field `description`"},
      {"tool name a number", with(R"(,"tools":[{"type":"function","function":{"name":5,"description":"","parameters":{}}}])"), 422, "tools[0].function.name", "invalid type: integer `5`, expected a string"},
      {"tool a string", with(R"(,"tools":["f"])"), 422, "tools[0]", "invalid type: string \"f\", expected struct Tool"},
      {"tool array of one", with(R"(,"tools":[["function"]])"), 422, "tools[0]", "invalid length 1, expected struct Tool with 2 elements"},
      {"tool array of three", with(R"(,"tools":[["function",["f","d",{}],"x"]])"), 400, "tools[0]", "trailing characters"},
      {"tool array with trailing comma", with(R"(,"tools":[["function",["f","d",{}],]])"), 400, "tools[0]", "trailing comma"},
      {"function array of two", with(R"(,"tools":[["function",["f","d"]]])"), 422, "tools[0][1]", "invalid length 2, expected struct ToolFunction with 3 elements"},
      {"duplicate tool type", with(R"(,"tools":[{"type":"a","type":"b",)" + tool_fn + "}]"), 422, "tools[0]", "duplicate field `type`"},
      {"tool_choice a number", with(R"(,"tool_choice":5)"), 422, "tool_choice", untagged_choice},
      {"tool_choice without function", with(R"(,"tool_choice":{"type":"function"})"), 422, "tool_choice", untagged_choice},
      {"tool_choice array too long", with(R"(,"tool_choice":["function",["f"],1])"), 422, "tool_choice", untagged_choice},
      {"stream_options empty", with(R"(,"stream_options":{})"), 422, "stream_options", "missing field `include_usage`"},
      {"stream_options empty array", with(R"(,"stream_options":[])"), 422, "stream_options", "invalid length 0, expected struct StreamOptions with 1 element"},
      {"stream_options array too long", with(R"(,"stream_options":[true,false])"), 400, "stream_options", "trailing characters"},
      {"stream_options wrong type", with(R"(,"stream_options":{"include_usage":"yes"})"), 422, "stream_options.include_usage", "invalid type: string \"yes\", expected a boolean"},
      // Kept keys are read as free values, so only their syntax can fail.
      {"syntax inside an extra value", with(R"(,"meta":{"a":[1,}]})"), 400, "meta.a[1]", "expected value"},
      {"syntax inside an ignored key", with(R"(,"tools":[{"type":"t","junk":[tru],)" + tool_fn + "}]"), 400, "tools[0].junk[0]", "expected ident"},
  };
  // The cases share no state, since every turn reads its own body into a fresh result, so they can
  // be reordered or extended freely.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_chat_completion_request(c.body);
    // ASSERT leaves the whole test, because the checks below call error(), which may only be used
    // when there is no value. A body accepted by mistake therefore also hides the cases after it.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status(), c.status);
    EXPECT_EQ(r.error().path, c.path);
    EXPECT_EQ(r.error().message, c.message);
    // An empty path drops the separator as well. A bad limit gives "max_tokens: invalid type...",
    // while a missing model starts straight with "missing field".
    const std::string prefix = c.path.empty() ? c.message : c.path + ": " + c.message;
    // Calling rfind with position 0 can only match at the start, so this is a test for a prefix.
    // The line can be fixed at 1 because no body in the table holds a real line break; the \n in
    // some of them is a JSON escape. The column is left open here and checked in the next test.
    EXPECT_EQ(r.error().detail().rfind(prefix + " at line 1 column ", 0), 0u) << r.error().detail();
  }
}

// Compares the whole detail text, with line and column. The column is the number of bytes taken on
// the current line, so it depends on how far the reader had come when it gave up.
TEST(ChatReadTest, PositionsPointWhereTheReaderStopped) {
  // Column 0 for the array means that the bracket was seen but not taken. A wrong type is reported
  // after its value: two blanks, seven bytes of quoted key, a colon, a blank and the 5 make column
  // 12. A missing field is known only at the closing brace, byte 13, and a duplicate right after
  // its second key, byte 20. The bad role points at the 7 itself, byte 34.
  struct Case {
    const char* name;
    std::string body;
    std::string detail;
  } cases[] = {
      {"array body", "[]", "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 0"},
      {"wrong type after the value", "{\n  \"model\": 5,\n  \"messages\": []\n}", "model: invalid type: integer `5`, expected a string at line 2 column 12"},
      {"missing field after the object", R"({"model":"m"})", "missing field `messages` at line 1 column 13"},
      {"duplicate after the key", R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 20"},
      {"expected value at the byte", R"({"model":"m","messages":[{"role":7}]})", "messages[0].role: expected value at line 1 column 34"},
  };
  // Equality on the full text also proves that nothing follows the column number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_chat_completion_request(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

// The deepest accepted body has 127 levels, and 128 are refused. Both sides of the limit are
// tested so that a shift by one shows up.
TEST(ChatReadTest, NestingLimitCountsTheRequestAsTheFirstLevel) {
  // Takes the total depth, not the number of arrays. The key x is unknown to the request, so its
  // value is read as a free value and only the depth can make it fail.
  auto body = [](int levels) {
    // The request is level 1; the value of "x" adds levels - 1 arrays.
    return R"({"model":"m","messages":[],"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // 126 arrays inside the request object make 127 levels, the last depth that passes.
  auto ok = read_chat_completion_request(body(127));
  ASSERT_TRUE(ok.has_value()) << ok.error().detail();
  // One more array, 127 of them inside the object, reaches level 128.
  auto refused = read_chat_completion_request(body(128));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "recursion limit exceeded");
  // Too much nesting counts with the syntax errors, not with the 422 shape errors, although the
  // brackets are balanced.
  EXPECT_EQ(refused.error().status(), 400);

  // The same limit holds inside content parts, tool parameters and ignored keys.
  auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Each body reaches exactly level 128. Content sits below the request, the message list and the
  // message, so 3 + 125 arrays; the ignored key of a tool sits equally deep. Parameters lie one
  // level further down, inside the function object, so 4 + 124. When a level is added to one of
  // these shapes, its count must drop by one. Content is the notable case: the limit must come
  // through with its own message instead of the untagged one.
  for (const std::string& b : {user(deep(125)), with(R"(,"tools":[{"type":"t","function":{"name":"f","description":"","parameters":)" + deep(124) + "}}]"),
                               with(R"(,"tools":[{"type":"t","x":)" + deep(125) + R"(,"function":["f","",1]}])")}) {
    // The start of the body is enough to tell the three apart, and it keeps long runs of brackets
    // out of the failure output.
    SCOPED_TRACE(b.substr(0, 60));
    auto r = read_chat_completion_request(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
  }
}

// Compares a written request with the expected text: known fields in order and byte for byte,
// the kept keys of the request and of each message as a set.
void expect_same_request(const std::string& written, const std::string& want) {
  // Parses without the request reader, so a mistake there cannot hide itself in the comparison.
  // The check is an EXPECT because ASSERT needs a function returning void, and this lambda returns
  // the value.
  auto split = [](const std::string& text) {
    json::Cursor c(text);
    json::Value v;
    EXPECT_TRUE(c.read_raw(v)) << text;
    return v;
  };
  // Compares two objects, given the names of their known keys. What to do with each pair of known
  // values is left to nested, so the same code serves the request and, called again from its
  // callback, each message.
  auto compare = [](json::Value& a, json::Value& b, std::initializer_list<std::string_view> known, auto&& nested) {
    // Splits an object into known and kept keys, each list in the order of the text. The pointers
    // refer into v, so they are good only as long as the parsed value lives and is not changed.
    auto parts = [&](json::Value& v) {
      std::vector<std::pair<std::string, json::Value*>> fields, extra;
      for (auto& [key, value] : v.as_object()) {
        const bool is_known = std::find(known.begin(), known.end(), key) != known.end();
        if (is_known) {
          // Known fields must all come before the first kept key. For
          // {"model":..,"user":..,"messages":..} this fails at messages, because user is already
          // in the list of extras.
          EXPECT_TRUE(extra.empty()) << "known key " << key << " after kept keys";
          fields.emplace_back(key, &value);
        } else {
          extra.emplace_back(key, &value);
        }
      }
      // Sorting by key makes the order of the kept keys irrelevant. The known fields are left
      // unsorted, as their order is part of what is checked.
      std::sort(extra.begin(), extra.end(), [](auto& x, auto& y) { return x.first < y.first; });
      return std::pair(fields, extra);
    };
    auto [fa, ea] = parts(a);
    auto [fb, eb] = parts(b);
    // The loop below indexes both lists by the size of the first, so unequal sizes must stop here.
    // ASSERT leaves only this lambda; the calling test goes on with its other checks.
    ASSERT_EQ(fa.size(), fb.size());
    for (std::size_t i = 0; i < fa.size(); ++i) {
      // Comparing names position by position is what enforces the declared order of the known
      // fields.
      EXPECT_EQ(fa[i].first, fb[i].first);
      nested(fa[i].first, *fa[i].second, *fb[i].second);
    }
    ASSERT_EQ(ea.size(), eb.size());
    for (std::size_t i = 0; i < ea.size(); ++i) {
      EXPECT_EQ(ea[i].first, eb[i].first);
      // Values of kept keys are compared whole, nested content included, and the key is printed to
      // show which one differs.
      EXPECT_EQ(*ea[i].second, *eb[i].second) << ea[i].first;
    }
  };
  json::Value a = split(written), b = split(want);
  // A field missing from this list would be taken for a kept key. It would then lose its order
  // check and make the known fields behind it fail, so a new request field has to be added here
  // too.
  compare(a, b, {"model", "messages", "temperature", "top_p", "max_tokens", "stream", "stream_options", "tools", "tool_choice", "stop"},
          [&](const std::string& key, json::Value& x, json::Value& y) {
            // Messages need their own pass because each may carry kept keys in any order. The
            // other fields can be compared as whole values.
            if (key != "messages") {
              EXPECT_EQ(x, y) << key;
              return;
            }
            // Guards the indexing below in the same way as the size checks in compare.
            ASSERT_EQ(x.as_array().size(), y.as_array().size());
            for (std::size_t i = 0; i < x.as_array().size(); ++i) {
              // Same rule one level down, with the known names of a message. Nothing deeper needs
              // splitting, so the values are compared directly.
              compare(x.as_array()[i], y.as_array()[i], {"role", "content", "name", "tool_call_id", "tool_calls"},
                      [](const std::string& k, json::Value& p, json::Value& q) { EXPECT_EQ(p, q) << k; });
            }
          });
}

// A body together with the JSON expected after it has been read and written again.
struct Accepted {
  const char* name;
  std::string body;
  // Often differs from the body: nulls of optional fields vanish, known fields move to their
  // declared order, and array forms become objects.
  std::string written;
};

// Every body is read, written and compared with the expected text. Where its floats allow it, the
// output then goes through the reader once more to show that writing has settled.
TEST(ChatReadTest, AcceptedBodiesAreWrittenBackExactly) {
  // The closing brace is left off on purpose, so that each case can append its expected fields and
  // close the object itself.
  const std::string m = R"({"model":"m","messages":[])";
  // The object form of a function. The tool given as arrays,
  // ["function",["f","d",{"type":"object"}]], must come out as this.
  const std::string fn = R"({"name":"f","description":"d","parameters":{"type":"object"}})";
  // Reading ends at the closing brace of the request, so bytes after it are ignored. Zero is kept
  // as a value, unlike null, which counts as absent. Temperatures are narrowed to float:
  // 0.123456789 comes back as 0.12345679, and 1e39 becomes infinite and is written as null.
  // Unknown keys survive on the request and on messages but are dropped inside tools, parts and
  // stream options. A repeated unknown key keeps its last value, whereas a repeated known one
  // would be refused.
  const Accepted cases[] = {
      {"empty messages", R"({"model":"gpt","messages":[]})", R"({"model":"gpt","messages":[]})"},
      {"whitespace and trailing bytes", " {\n \"model\" : \"m\" ,\t\"messages\" : [ ] }\r\n{\"more\":", m + "}"},
      {"null optionals", with(R"(,"temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,"tools":null,"tool_choice":null,"stop":null)"), m + "}"},
      {"fields in declared order", R"({"stop":["x"],"stream":true,"max_tokens":0,"top_p":0.5,"temperature":0.7,"messages":[],"model":"m"})", m + R"(,"temperature":0.7,"top_p":0.5,"max_tokens":0,"stream":true,"stop":["x"]})"},
      {"max_tokens upper bound", with(R"(,"max_tokens":4294967295)"), m + R"(,"max_tokens":4294967295})"},
      {"temperature integral", with(R"(,"temperature":1)"), m + R"(,"temperature":1.0})"},
      {"temperature narrowed", with(R"(,"temperature":0.123456789,"top_p":-0)"), m + R"(,"temperature":0.12345679,"top_p":-0.0})"},
      {"temperature beyond f32", with(R"(,"temperature":1e39,"top_p":-1e39)"), m + R"(,"temperature":null,"top_p":null})"},
      // Halfway between the largest float and 2^128 rounds (to even) out of range.
      {"temperature at the f32 limit", with(R"(,"temperature":3.4028235677973362e38,"top_p":-3.4028235677973366e38)"),
       m + R"(,"temperature":3.4028235e38,"top_p":null})"},
      {"temperature negative integer", with(R"(,"temperature":-2)"), m + R"(,"temperature":-2.0})"},
      {"stop empty", with(R"(,"stop":[])"), m + R"(,"stop":[]})"},
      {"stop strings", with(R"(,"stop":["\n\n","END"])"), m + R"(,"stop":["\n\n","END"]})"},
      {"stream false", with(R"(,"stream":false)"), m + R"(,"stream":false})"},
      {"stream_options", with(R"(,"stream_options":{"include_usage":true,"other":1})"), m + R"(,"stream_options":{"include_usage":true}})"},
      {"stream_options array form", with(R"(,"stream_options":[false])"), m + R"(,"stream_options":{"include_usage":false}})"},
      {"escaped key names a field", R"({"mod\u0065l":"m","messages":[]})", m + "}"},
      {"role object form", message(R"("role":{"user":null},"content":"hi")"), R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {"all roles and optional fields",
       R"({"model":"m","messages":[{"role":"system","content":""},{"role":"assistant","content":"","name":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"},"index":0}]},{"role":"tool","content":"42","tool_call_id":"c1","name":"f"}]})",
       R"({"model":"m","messages":[{"role":"system","content":""},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},{"role":"tool","content":"42","name":"f","tool_call_id":"c1"}]})"},
      {"tool call array forms", message(R"("role":"assistant","content":"","tool_calls":[["c","function",["f","{}"]]])"),
       R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"},
      {"content parts", user(R"([{"type":"text","text":"look"},{"image_url":{"url":"data:x","detail":"low","extra":1},"type":"image_url"},{"type":"image_url","image_url":{"url":"u","detail":null}}])"),
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:x","detail":"low"}},{"type":"image_url","image_url":{"url":"u"}}]}]})"},
      {"empty parts", user("[]"), R"({"model":"m","messages":[{"role":"user","content":[]}]})"},
      {"type index and type last", user(R"([{"text":"a","type":0},{"type":1,"image_url":["u","high"]}])"),
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u","detail":"high"}}]}]})"},
      {"extra key in part dropped", user(R"([{"type":"text","text":"a","cache_control":{"type":"ephemeral"}}])"),
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"}]}]})"},
      {"part array form", user(R"([["text","a"],["image_url",{"url":"u"}]])"),
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}}]}]})"},
      {"tool with null parameters", with(R"(,"tools":[{"type":"function","function":{"name":"f","description":"","parameters":null}}])"),
       m + R"(,"tools":[{"type":"function","function":{"name":"f","description":"","parameters":null}}]})"},
      {"tool extra keys dropped, parameters normalised", with(R"(,"tools":[{"strict":true,"type":"function","function":{"parameters":{"z":1.50,"a":[1e2]},"name":"f","description":"d","x":0}}])"),
       m + R"(,"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"a":[100.0],"z":1.5}}}]})"},
      {"tool array form", with(R"(,"tools":[["function",["f","d",{"type":"object"}]]])"), m + R"(,"tools":[{"type":"function","function":)" + fn + "}]}"},
      {"tool_choice mode", with(R"(,"tool_choice":"auto")"), m + R"(,"tool_choice":"auto"})"},
      {"tool_choice object", with(R"(,"tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2})"), m + R"(,"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {"tool_choice array form", with(R"(,"tool_choice":["function",["f"]])"), m + R"(,"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {"request extra keys", with(R"(,"user":"u1","seed":-3,"n":1,"logit_bias":{"9":-1.0,"10":2},"metadata":null,"response_format":{"type":"json_object"},"big":1e300,"neg0":-0)"),
       m + R"(,"big":1e300,"logit_bias":{"10":2,"9":-1.0},"metadata":null,"n":1,"neg0":-0.0,"response_format":{"type":"json_object"},"seed":-3,"user":"u1"})"},
      {"repeated extra key keeps the last", with(R"(,"x":1,"x":{"b":[],"a":"\u00e9"})"), m + R"(,"x":{"a":"é","b":[]}})"},
      {"message extra keys", message(R"("role":"user","x-id":7,"content":"c","Role":"ignored case")"),
       R"({"model":"m","messages":[{"role":"user","content":"c","Role":"ignored case","x-id":7}]})"},
      {"texts re-escaped", user(R"("tab\tquote\" \u0001 \/ \u007f \ud83d\ude00 é")"),
       "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"tab\\tquote\\\" \\u0001 / \x7f \xf0\x9f\x98\x80 \xc3\xa9\"}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_chat_completion_request(c.body);
    // Both the writer and the checks below need the value, so a refusal ends the test and prints
    // its detail.
    ASSERT_TRUE(r.has_value()) << r.error().detail();
    const std::string written = write_json(*r);
    // Runs for every case, since it holds whatever the order of the kept keys.
    expect_same_request(written, c.written);
    // Bytes are compared only where at most one kept key stands on the request and on each
    // message, so that no order among them can matter. The case with both Role and x-id on one
    // message has two and relies on the comparison above alone.
    if (r->extra.size() <= 1 && std::all_of(r->messages.begin(), r->messages.end(), [](auto& msg) { return msg.extra.size() <= 1; })) {
      EXPECT_EQ(written, c.written);
    }
    // What is written reads back and writes the same bytes again (an infinite float is written
    // as null, which reads back as absent).
    auto finite = [](const std::optional<float>& f) { return !f || std::isfinite(*f); };
    // For a top_p of -1e39 the first text says null, the second reading finds no value, and the
    // second text would omit the field. The bytes would differ without any fault, so such cases
    // stop here.
    if (!finite(r->temperature) || !finite(r->top_p)) continue;
    auto again = read_chat_completion_request(written);
    ASSERT_TRUE(again.has_value()) << again.error().detail();
    // This compares bytes even with several kept keys, so their order has to stay the same through
    // a write and a second read.
    EXPECT_EQ(write_json(*again), written);
  }
}

// Looks at the records themselves instead of the written text, so that a reader and a writer wrong
// in matching ways cannot cancel out.
TEST(ChatReadTest, RecordsHoldWhatWasRead) {
  auto r = read_chat_completion_request(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}}]},{"role":"assistant","content":"b"}],"temperature":0.7,"max_tokens":5,"stream":true,"stream_options":{"include_usage":false},"tool_choice":"none"})");
  ASSERT_TRUE(r.has_value()) << r.error().detail();
  ASSERT_EQ(r->messages.size(), 2u);
  EXPECT_EQ(r->messages[0].role, Role::User);
  // Content holds either text or parts, so the kind is settled before parts() is used and its
  // elements are indexed.
  ASSERT_TRUE(r->messages[0].content.is_parts());
  EXPECT_EQ(r->messages[0].content.parts()[0], ContentPart::make_text("a"));
  // The body gives no detail for the image, which must show as an empty optional, not as an empty
  // string.
  EXPECT_EQ(r->messages[0].content.parts()[1], ContentPart::make_image_url({"u", std::nullopt}));
  EXPECT_EQ(r->messages[1].role, Role::Assistant);
  EXPECT_EQ(r->messages[1].content.text(), "b");
  // The f matters: the stored float differs from the double 0.7, so comparing with a plain 0.7
  // would fail.
  EXPECT_EQ(r->temperature, 0.7f);
  EXPECT_EQ(r->max_tokens, 5u);
  EXPECT_EQ(r->stream, true);
  // An explicit false is held as a value and must not be mistaken for missing options.
  EXPECT_EQ(r->stream_options, StreamOptions{false});
  ASSERT_TRUE(r->tool_choice.has_value());
  // A choice given as a plain string is reached through mode(), without any object around it.
  EXPECT_EQ(r->tool_choice->mode(), "none");
  // A field that the body never mentions stays empty and gets no default value.
  EXPECT_FALSE(r->top_p.has_value());
}

}  // namespace
}  // namespace tollmark
