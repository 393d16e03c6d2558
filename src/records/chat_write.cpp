// Writing the records as compact JSON: declared field order, absent optionals left out, the
// `extra` keys after the known fields of their record.

#include <string>

#include "json/writer.hpp"
#include "records/chat.hpp"

namespace tollmark {

namespace {

using json::write_string;

// The fragment goes out verbatim, with no escaping, so it must already be valid JSON syntax.
// Besides a key it may carry the opening brace, a leading comma, or even a whole member such as
// `,"stream":true`. Text that comes from a record goes through write_string instead.
void write_key(std::string& out, std::string_view key_with_quotes_and_colon) { out += key_with_quotes_and_colon; }

// A JSON array of `items`, each written by `write(out, item)`.
template <class List, class Write>
void write_list(std::string& out, const List& items, Write&& write) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    // The comma comes before each item but the first, so an empty list yields `[]` and no trailing
    // comma can appear.
    if (!first) out += ',';
    first = false;
    write(out, item);
  }
  out += ']';
}

// Each pair starts with a comma, so the caller must have an object open with at least one member
// already in it; an empty `extra` adds nothing.
void write_extra(std::string& out, const json::Object& extra) {
  for (const auto& [key, value] : extra) {
    out += ',';
    write_string(out, key);
    out += ':';
    json::write_to(out, value);
  }
}

void write_image_url(std::string& out, const ImageUrl& u) {
  write_key(out, "{\"url\":");
  write_string(out, u.url);
  if (u.detail) {
    write_key(out, ",\"detail\":");
    write_string(out, *u.detail);
  }
  out += '}';
}

// Whatever is not Text is written as an image, so a further part type would need its own branch
// here. The nested image object closes itself, and the last brace closes the part.
void write_part(std::string& out, const ContentPart& part) {
  if (part.type == ContentPart::Type::Text) {
    write_key(out, "{\"type\":\"text\",\"text\":");
    write_string(out, part.text);
  } else {
    write_key(out, "{\"type\":\"image_url\",\"image_url\":");
    write_image_url(out, part.image_url);
  }
  out += '}';
}

void write_content(std::string& out, const MessageContent& content) {
  if (content.is_text()) {
    write_string(out, content.text());
    return;
  }
  write_list(out, content.parts(), write_part);
}

// `arguments` is written as a JSON string, not as a nested value: arguments holding `{"a":1}` come
// out as `"{\"a\":1}"`. In write_tool, by contrast, `parameters` is a JSON value and is nested as
// it stands.
void write_tool_call(std::string& out, const ToolCall& call) {
  write_key(out, "{\"id\":");
  write_string(out, call.id);
  write_key(out, ",\"type\":");
  write_string(out, call.type);
  write_key(out, ",\"function\":{\"name\":");
  write_string(out, call.function.name);
  write_key(out, ",\"arguments\":");
  write_string(out, call.function.arguments);
  out += "}}";
}

void write_tool(std::string& out, const Tool& tool) {
  write_key(out, "{\"type\":");
  write_string(out, tool.type);
  write_key(out, ",\"function\":{\"name\":");
  write_string(out, tool.function.name);
  write_key(out, ",\"description\":");
  write_string(out, tool.function.description);
  write_key(out, ",\"parameters\":");
  json::write_to(out, tool.function.parameters);
  out += "}}";
}

// A mode becomes a bare string, anything else an object naming one function.
void write_tool_choice(std::string& out, const ToolChoice& choice) {
  if (choice.is_mode()) {
    write_string(out, choice.mode());
    return;
  }
  const auto& o = choice.object();
  write_key(out, "{\"type\":");
  write_string(out, o.type);
  write_key(out, ",\"function\":{\"name\":");
  write_string(out, o.function.name);
  out += "}}";
}

// A rough size of the written request, so that the output grows at most once or twice.
std::size_t size_hint(const ChatCompletionRequest& r) {
  // One text message of 1000 bytes and a model name of 10 give 256 + 10 + 64 + 1000 = 1330, plus
  // 1330 / 16 = 83, so 1413. Tools count a flat 512 each, and `extra`, `stop` and tool calls are
  // not counted. A low guess costs a reallocation, never a wrong result.
  std::size_t n = 256 + r.model.size();
  for (const auto& m : r.messages) {
    n += 64;
    if (m.content.is_text()) {
      n += m.content.text().size();
    } else {
      for (const auto& p : m.content.parts()) n += 48 + p.text.size() + p.image_url.url.size();
    }
  }
  if (r.tools) n += r.tools->size() * 512;
  return n + n / 16;
}

}  // namespace

void write_json(std::string& out, const ChatMessage& m) {
  // The quotes around the role are part of the literals and the role is not escaped, so role_text
  // must return text that needs no escaping.
  write_key(out, "{\"role\":\"");
  out += role_text(m.role);
  write_key(out, "\",\"content\":");
  write_content(out, m.content);
  if (m.name) {
    write_key(out, ",\"name\":");
    write_string(out, *m.name);
  }
  if (m.tool_call_id) {
    write_key(out, ",\"tool_call_id\":");
    write_string(out, *m.tool_call_id);
  }
  if (m.tool_calls) {
    write_key(out, ",\"tool_calls\":");
    write_list(out, *m.tool_calls, write_tool_call);
  }
  write_extra(out, m.extra);
  out += '}';
}

void write_json(std::string& out, const ChatCompletionRequest& r) {
  write_key(out, "{\"model\":");
  write_string(out, r.model);
  write_key(out, ",\"messages\":");
  // The lambda picks the ChatMessage overload; the bare name write_json is overloaded and could
  // not be deduced as a template argument.
  write_list(out, r.messages, [](std::string& o, const ChatMessage& m) { write_json(o, m); });
  if (r.temperature) {
    write_key(out, ",\"temperature\":");
    json::write_f32(out, *r.temperature);
  }
  if (r.top_p) {
    write_key(out, ",\"top_p\":");
    json::write_f32(out, *r.top_p);
  }
  if (r.max_tokens) {
    write_key(out, ",\"max_tokens\":");
    json::write_u64(out, *r.max_tokens);
  }
  // The outer test asks whether the field is present, the inner one for its value, so an explicit
  // false is written and differs from an absent field.
  if (r.stream) write_key(out, *r.stream ? ",\"stream\":true" : ",\"stream\":false");
  if (r.stream_options) {
    write_key(out, r.stream_options->include_usage ? ",\"stream_options\":{\"include_usage\":true}"
                                                   : ",\"stream_options\":{\"include_usage\":false}");
  }
  // Presence decides here, not size: a present but empty list is written as `"tools":[]`.
  if (r.tools) {
    write_key(out, ",\"tools\":");
    write_list(out, *r.tools, write_tool);
  }
  if (r.tool_choice) {
    write_key(out, ",\"tool_choice\":");
    write_tool_choice(out, *r.tool_choice);
  }
  if (r.stop) {
    write_key(out, ",\"stop\":");
    write_list(out, *r.stop, [](std::string& o, const std::string& s) { write_string(o, s); });
  }
  // Must stay last before the closing brace; `model` and `messages` are written unconditionally,
  // so the leading comma of the first extra pair always follows a member.
  write_extra(out, r.extra);
  out += '}';
}

std::string write_json(const ChatCompletionRequest& request) {
  std::string out;
  out.reserve(size_hint(request));
  write_json(out, request);
  return out;
}

std::string write_json(const ChatMessage& message) {
  std::string out;
  write_json(out, message);
  return out;
}

}  // namespace tollmark
