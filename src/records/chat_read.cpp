// Reading a chat-completion request straight from the body text into the records, in one pass.
// Only the two untagged forms (a message's content when it is not a string, and the tool
// choice when it is not a string) are read whole first and then matched, since either form may
// be tried against them.

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "json/cursor.hpp"
#include "records/chat.hpp"

namespace tollmark {

namespace {

using json::Cursor;
using json::Number;
using json::ReadErrorClass;
using json::Value;

constexpr std::string_view kRoleTexts[] = {"system", "user", "assistant", "tool"};

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return s;
}

// ---- scalar fields

bool read_text(Cursor& c, std::string& out) {
  if (c.peek() == '"') return c.read_string(out);
  return c.invalid_type("a string");
}

// True with the cursor past a null; false (nothing consumed) for anything else. On a broken
// literal the cursor has failed, which the caller sees through failed().
bool take_null(Cursor& c) {
  if (c.peek() != 'n') return false;
  c.read_keyword('n');
  return true;
}

bool read_opt_text(Cursor& c, std::optional<std::string>& out) {
  if (take_null(c)) {
    out.reset();
    return !c.failed();
  }
  out.emplace();
  return read_text(c, *out);
}

bool read_bool(Cursor& c, bool& out) {
  const int ch = c.peek();
  if (ch != 't' && ch != 'f') return c.invalid_type("a boolean");
  out = ch == 't';
  return c.read_keyword(ch);
}

bool starts_number(int ch) { return ch == '-' || (ch >= '0' && ch <= '9'); }

// The nearest 32-bit float; a magnitude from halfway between the largest float and 2^128 up
// (where rounding to nearest, ties to even, leaves the range) becomes infinite. Converting such
// a value with a plain cast is undefined.
float narrow_to_f32(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

bool read_f32(Cursor& c, float& out) {
  if (!starts_number(c.peek())) return c.invalid_type("f32");
  Number n;
  if (!c.read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned: out = static_cast<float>(n.u); break;
    case Number::Kind::Signed: out = static_cast<float>(n.i); break;
    case Number::Kind::Float: out = narrow_to_f32(n.d); break;
  }
  return true;
}

bool read_u32(Cursor& c, std::uint32_t& out) {
  if (!starts_number(c.peek())) return c.invalid_type("u32");
  Number n;
  if (!c.read_number(n)) return false;
  if (n.kind == Number::Kind::Unsigned && n.u <= UINT32_MAX) {
    out = static_cast<std::uint32_t>(n.u);
    return true;
  }
  if (n.kind == Number::Kind::Float) return c.mismatch(concat("invalid type: ", json::describe_number(n), ", expected u32"));
  return c.mismatch(concat("invalid value: ", json::describe_number(n), ", expected u32"));
}

// An optional field: null is absent, anything else is read by `read`.
template <class T, class Read>
bool read_optional(Cursor& c, std::optional<T>& out, Read&& read) {
  if (take_null(c)) {
    out.reset();
    return !c.failed();
  }
  out.emplace();
  return read(c, *out);
}

// A JSON array of elements read by `read`.
template <class T, class Read>
bool read_list(Cursor& c, std::vector<T>& out, Read&& read) {
  if (c.peek() != '[') return c.invalid_type("a sequence");
  return c.each_element([&](std::size_t) { return read(c, out.emplace_back()); });
}

// ---- records

template <std::size_t N>
int field_index(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// The object form of a record, with '{' peeked. `field(i)` reads the value of field i,
// `other(key)` the value of any other key (both with the ':' consumed). `required` has bit i
// set for each required field i.
template <std::size_t N, class Field, class Other>
bool read_object(Cursor& c, const std::array<std::string_view, N>& names, std::uint32_t required, Field&& field,
                 Other&& other) {
  std::uint32_t seen = 0;
  const bool ok = c.each_member([&](std::string_view key) {
    const int i = field_index(names, key);
    if (i < 0) return other(key);
    const std::uint32_t bit = std::uint32_t{1} << i;
    if (seen & bit) return c.mismatch(concat("duplicate field `", names[i], "`"));
    seen |= bit;
    if (!c.colon()) return false;
    if (!field(i)) {
      c.note_key(names[i]);
      return false;
    }
    return true;
  });
  if (!ok) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if ((required >> i & 1) && !(seen >> i & 1)) return c.mismatch(concat("missing field `", names[i], "`"));
  }
  return true;
}

// Keys outside the record's fields, in records that drop them.
bool skip_other(Cursor& c, std::string_view key) {
  return c.member_value(key, [&](std::string&) { return c.skip_value(); });
}

// Keys outside the record's fields, kept in `extra`.
bool keep_other(Cursor& c, std::string_view key, json::Object& extra) {
  return c.member_value(key, [&](std::string& k) {
    Value v;
    if (!c.read_value(v)) return false;
    extra.append_unordered(std::move(k), std::move(v));
    return true;
  });
}

// The array form of a record, with '[' peeked: the values of all N fields in declared order.
template <class Field>
bool read_array_form(Cursor& c, std::size_t n, std::string_view expected, Field&& field) {
  if (!c.enter()) return false;
  c.bump();
  bool first = true;
  for (std::size_t i = 0; i < n; ++i) {
    const int r = c.next_element(first);
    if (r < 0) return false;
    if (r == 0) {
      c.bump();
      c.leave();
      return c.mismatch("invalid length " + std::to_string(i) + ", expected " + std::string(expected));
    }
    if (!field(i)) {
      c.note_index(i);
      return false;
    }
  }
  if (!c.end_array()) return false;
  c.leave();
  return true;
}

// A record that takes both forms. `name` is "struct X", `expected_len` "struct X with N elements".
template <std::size_t N, class Field>
bool read_record(Cursor& c, std::string_view name, std::string_view expected_len,
                 const std::array<std::string_view, N>& names, std::uint32_t required, Field&& field) {
  const int ch = c.peek();
  if (ch == '{') {
    return read_object(c, names, required, field, [&](std::string_view key) { return skip_other(c, key); });
  }
  if (ch == '[') return read_array_form(c, N, expected_len, field);
  return c.invalid_type(name);
}

bool read_tool_function(Cursor& c, ToolFunction& out) {
  static constexpr std::array<std::string_view, 3> names{"name", "description", "parameters"};
  return read_record(c, "struct ToolFunction", "struct ToolFunction with 3 elements", names, 0b111, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(c, out.name);
      case 1: return read_text(c, out.description);
      default: return c.read_value(out.parameters);
    }
  });
}

bool read_tool(Cursor& c, Tool& out) {
  static constexpr std::array<std::string_view, 2> names{"type", "function"};
  return read_record(c, "struct Tool", "struct Tool with 2 elements", names, 0b11, [&](std::size_t i) {
    return i == 0 ? read_text(c, out.type) : read_tool_function(c, out.function);
  });
}

bool read_tool_call_function(Cursor& c, ToolCallFunction& out) {
  static constexpr std::array<std::string_view, 2> names{"name", "arguments"};
  return read_record(c, "struct ToolCallFunction", "struct ToolCallFunction with 2 elements", names, 0b11,
                     [&](std::size_t i) { return read_text(c, i == 0 ? out.name : out.arguments); });
}

bool read_tool_call(Cursor& c, ToolCall& out) {
  static constexpr std::array<std::string_view, 3> names{"id", "type", "function"};
  return read_record(c, "struct ToolCall", "struct ToolCall with 3 elements", names, 0b111, [&](std::size_t i) {
    switch (i) {
      case 0: return read_text(c, out.id);
      case 1: return read_text(c, out.type);
      default: return read_tool_call_function(c, out.function);
    }
  });
}

bool read_stream_options(Cursor& c, StreamOptions& out) {
  static constexpr std::array<std::string_view, 1> names{"include_usage"};
  return read_record(c, "struct StreamOptions", "struct StreamOptions with 1 element", names, 0b1,
                     [&](std::size_t) { return read_bool(c, out.include_usage); });
}

// ---- the untagged forms, matched against a value read whole

bool take_string(Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = std::move(v.as_string());
  return true;
}

bool take_opt_string(Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  out.emplace();
  return take_string(v, *out);
}

// An object-form record in a value read raw: `field(i, value)` takes field i; repeated field
// keys and missing required ones do not fit; other keys are dropped.
template <std::size_t N, class Field>
bool match_object(Value& v, const std::array<std::string_view, N>& names, std::uint32_t required, Field&& field) {
  std::uint32_t seen = 0;
  for (auto& [key, value] : v.as_object()) {
    const int i = field_index(names, key);
    if (i < 0) continue;
    const std::uint32_t bit = std::uint32_t{1} << i;
    if (seen & bit) return false;
    seen |= bit;
    if (!field(static_cast<std::size_t>(i), value)) return false;
  }
  return (seen & required) == required;
}

// A record in either form, matched against a value read raw.
template <std::size_t N, class Field>
bool match_record(Value& v, const std::array<std::string_view, N>& names, std::uint32_t required, Field&& field) {
  if (v.is_object()) return match_object(v, names, required, field);
  if (!v.is_array() || v.as_array().size() != N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (!field(i, v.as_array()[i])) return false;
  }
  return true;
}

bool match_image_url(Value& v, ImageUrl& out) {
  static constexpr std::array<std::string_view, 2> names{"url", "detail"};
  return match_record(v, names, 0b01, [&](std::size_t i, Value& f) {
    return i == 0 ? take_string(f, out.url) : take_opt_string(f, out.detail);
  });
}

// The variant a part's "type" names: 0 text, 1 image_url, -1 neither.
int part_variant(const Value& tag) {
  if (tag.is_string()) {
    if (tag.as_string() == "text") return 0;
    if (tag.as_string() == "image_url") return 1;
    return -1;
  }
  if (tag.kind() == Value::Kind::Unsigned && tag.as_u64() < 2) return static_cast<int>(tag.as_u64());
  return -1;
}

bool match_part_field(int variant, Value& v, ContentPart& out) {
  if (variant == 0) {
    out.type = ContentPart::Type::Text;
    return take_string(v, out.text);
  }
  out.type = ContentPart::Type::ImageUrl;
  return match_image_url(v, out.image_url);
}

bool match_part(Value& v, ContentPart& out) {
  if (v.is_object()) {
    auto& members = v.as_object();
    const Value* tag = nullptr;
    for (auto& [key, value] : members) {
      if (key != "type") continue;
      if (tag != nullptr) return false;
      tag = &value;
    }
    if (tag == nullptr) return false;
    const int variant = part_variant(*tag);
    if (variant < 0) return false;
    const std::string_view field = variant == 0 ? "text" : "image_url";
    Value* found = nullptr;
    for (auto& [key, value] : members) {
      if (key != field) continue;
      if (found != nullptr) return false;
      found = &value;
    }
    return found != nullptr && match_part_field(variant, *found, out);
  }
  if (v.is_array()) {
    auto& items = v.as_array();
    if (items.size() != 2) return false;
    const int variant = part_variant(items[0]);
    return variant >= 0 && match_part_field(variant, items[1], out);
  }
  return false;
}

// An untagged form whose first variant is a text: a string is taken as it is, any other value is
// read whole and handed to `match` for the second variant. `name` names the form in the refusal.
template <class Variant, class Match>
bool read_untagged(Cursor& c, Variant& out, std::string_view name, Match&& match) {
  if (c.peek() == '"') return c.read_string(out.template emplace<0>());
  Value raw;
  if (!c.read_raw(raw)) return false;
  if (match(raw)) return true;
  return c.mismatch(concat("data did not match any variant of untagged enum ", name));
}

bool read_content(Cursor& c, MessageContent& out) {
  return read_untagged(c, out.value, "MessageContent", [&](Value& raw) {
    if (!raw.is_array()) return false;
    auto& parts = out.value.emplace<1>();
    parts.reserve(raw.as_array().size());
    for (auto& item : raw.as_array()) {
      if (!match_part(item, parts.emplace_back())) return false;
    }
    return true;
  });
}

bool match_tool_choice_object(Value& v, ToolChoiceObject& out) {
  static constexpr std::array<std::string_view, 2> names{"type", "function"};
  static constexpr std::array<std::string_view, 1> function_names{"name"};
  return match_record(v, names, 0b11, [&](std::size_t i, Value& f) {
    if (i == 0) return take_string(f, out.type);
    return match_record(f, function_names, 0b1, [&](std::size_t, Value& n) { return take_string(n, out.function.name); });
  });
}

bool read_tool_choice(Cursor& c, ToolChoice& out) {
  return read_untagged(c, out.value, "ToolChoice",
                       [&](Value& raw) { return match_tool_choice_object(raw, out.value.emplace<1>()); });
}

// ---- role

bool role_from_text(Cursor& c, std::string_view text, Role& out) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (text == kRoleTexts[i]) {
      out = static_cast<Role>(i);
      return true;
    }
  }
  return c.mismatch(concat("unknown variant `", text,
                           "`, expected one of `system`, `user`, `assistant`, `tool`"));
}

bool read_role(Cursor& c, Role& out) {
  std::string scratch;
  std::string_view text;
  const int ch = c.peek();
  if (ch == '"') return c.read_string_view(text, scratch) && role_from_text(c, text, out);
  if (ch < 0) return c.fail_peek(ReadErrorClass::Malformed, "EOF while parsing a value");
  if (ch != '{') return c.fail_peek(ReadErrorClass::Malformed, "expected value");
  // {"user": null}: a one-key object naming the role.
  if (!c.enter()) return false;
  c.bump();
  const int k = c.peek();
  if (k != '"') {
    if (k < 0) return c.fail_peek(ReadErrorClass::Malformed, "EOF while parsing a value");
    return c.invalid_type("variant identifier");
  }
  if (!c.read_string_view(text, scratch) || !role_from_text(c, text, out)) return false;
  if (!c.colon()) return false;
  if (!take_null(c)) return c.invalid_type("unit");
  if (c.failed()) return false;
  const int end = c.peek();
  if (end != '}') {
    return c.fail_here(ReadErrorClass::Malformed, end < 0 ? "EOF while parsing an object" : "expected value");
  }
  c.bump();
  c.leave();
  return true;
}

// ---- messages and the request

bool read_message(Cursor& c, ChatMessage& out) {
  static constexpr std::array<std::string_view, 5> names{"role", "content", "name", "tool_call_id", "tool_calls"};
  if (c.peek() != '{') return c.invalid_type("struct ChatMessage");
  const bool ok = read_object(
      c, names, 0b00011,
      [&](std::size_t i) {
        switch (i) {
          case 0: return read_role(c, out.role);
          case 1: return read_content(c, out.content);
          case 2: return read_opt_text(c, out.name);
          case 3: return read_opt_text(c, out.tool_call_id);
          default:
            return read_optional(c, out.tool_calls, [](Cursor& cc, std::vector<ToolCall>& calls) {
              return read_list(cc, calls, read_tool_call);
            });
        }
      },
      [&](std::string_view key) { return keep_other(c, key, out.extra); });
  out.extra.finish();
  return ok;
}

bool read_request(Cursor& c, ChatCompletionRequest& out) {
  static constexpr std::array<std::string_view, 10> names{"model",  "messages",       "temperature", "top_p",
                                                          "max_tokens", "stream",     "stream_options", "tools",
                                                          "tool_choice", "stop"};
  const int ch = c.peek();
  if (ch < 0) return c.fail_peek(ReadErrorClass::Malformed, "EOF while parsing a value");
  if (ch != '{') return c.invalid_type("struct ChatCompletionRequest");
  const bool ok = read_object(
      c, names, 0b11,
      [&](std::size_t i) {
        switch (i) {
          case 0: return read_text(c, out.model);
          case 1: return read_list(c, out.messages, read_message);
          case 2: return read_optional(c, out.temperature, read_f32);
          case 3: return read_optional(c, out.top_p, read_f32);
          case 4: return read_optional(c, out.max_tokens, read_u32);
          case 5: return read_optional(c, out.stream, read_bool);
          case 6: return read_optional(c, out.stream_options, read_stream_options);
          case 7:
            return read_optional(c, out.tools, [](Cursor& cc, std::vector<Tool>& tools) {
              return read_list(cc, tools, read_tool);
            });
          case 8: return read_optional(c, out.tool_choice, read_tool_choice);
          default:
            return read_optional(c, out.stop, [](Cursor& cc, std::vector<std::string>& stop) {
              return read_list(cc, stop, read_text);
            });
        }
      },
      [&](std::string_view key) { return keep_other(c, key, out.extra); });
  out.extra.finish();
  return ok;
}

}  // namespace

std::string_view role_text(Role role) noexcept { return kRoleTexts[static_cast<std::size_t>(role)]; }

result<ChatCompletionRequest, json::ReadError> read_chat_completion_request(std::string_view body) {
  Cursor cursor(body);
  ChatCompletionRequest request;
  if (!read_request(cursor, request)) return fail(cursor.take_error());
  return request;
}

}  // namespace tollmark
