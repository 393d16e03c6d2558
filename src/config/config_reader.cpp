// The configuration document reader: YAML text to Config.
//
// The text becomes a node tree first (syntax, budget, duplicate keys). The direct
// pass maps that tree onto the records with lenient scalar rules and without
// merge keys; when it fails, its error is dropped and the fallback pass resolves
// the merge keys and maps the tree again with the strict core typing. Whatever
// the fallback pass ends with is the result.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "config/config.hpp"
#include "config/yaml_merge.hpp"
#include "config/yaml_scalar.hpp"
#include "config/yaml_tree.hpp"
#include "text/ascii.hpp"

namespace tollmark {

namespace {

using yaml::Node;
using yaml::NodePtr;
using yaml::ScalarValue;

enum class Pass { Direct, Fallback };

using Status = result<void, YamlError>;

YamlError invalid_type(const Node& n, std::string_view expected) {
  return YamlError::message(fmt::format("invalid type: {}, expected {}", yaml::describe(n), expected));
}

YamlError invalid_value(const Node& n, std::string_view expected) {
  return YamlError::message(fmt::format("invalid value: {}, expected {}", yaml::describe(n), expected));
}

bool is_empty_value(const Node& n) { return n.is_scalar() && n.plain && n.tag.empty() && n.text.empty(); }

// What stands for "nothing here" where a record or a list is expected: only an
// empty value in the direct pass; any null scalar in the fallback pass.
bool is_null(Pass pass, const Node& n) {
  if (!n.is_scalar()) return false;
  if (pass == Pass::Direct) return is_empty_value(n);
  return yaml::resolve_scalar(n).kind == ScalarValue::Kind::Null;
}

// A plain scalar written as one of the null words, whatever its tag.
bool is_null_word(const Node& n) { return n.is_scalar() && n.plain && yaml::is_null_word(n.text); }

// --- scalar fields ---------------------------------------------------------

Status read_text(Pass pass, const Node& in, std::string& out) {
  const Node& n = yaml::deref(in);
  const bool ok = n.is_scalar() && (pass == Pass::Direct || yaml::resolve_scalar(n).kind == ScalarValue::Kind::String);
  if (!ok) return fail(invalid_type(n, "a string"));
  out = n.text;
  return {};
}

Status read_optional_text(Pass pass, const Node& in, std::optional<std::string>& out) {
  const Node& n = yaml::deref(in);
  if (n.is_scalar()) {
    if (pass == Pass::Direct) {
      if (is_null_word(n)) out.reset();
      else out = n.text;
      return {};
    }
    switch (yaml::resolve_scalar(n).kind) {
      case ScalarValue::Kind::Null: out.reset(); return {};
      case ScalarValue::Kind::String: out = n.text; return {};
      default: break;
    }
  }
  return fail(invalid_type(n, "a string"));
}

Status read_bool(Pass pass, const Node& in, bool& out) {
  const Node& n = yaml::deref(in);
  if (n.is_scalar() && n.plain) {
    if (pass == Pass::Direct) {
      for (std::string_view t : {"y", "yes", "on", "true"}) {
        if (text::iequals_ascii(n.text, t)) { out = true; return {}; }
      }
      for (std::string_view f : {"n", "no", "off", "false"}) {
        if (text::iequals_ascii(n.text, f)) { out = false; return {}; }
      }
    } else {
      ScalarValue v = yaml::resolve_scalar(n);
      if (v.kind == ScalarValue::Kind::Bool) { out = v.boolean; return {}; }
    }
  }
  return fail(invalid_type(n, "a boolean"));
}

// Direct pass: "+"? then decimal digits or 0x / 0o / 0b digits; no minus.
bool direct_unsigned(const Node& n, std::uint64_t& mag, bool& overflow) {
  overflow = false;
  if (!n.is_scalar() || !n.plain || n.text.empty() || n.text[0] == '-') return false;
  ScalarValue v = yaml::resolve_scalar(n);
  if (v.kind == ScalarValue::Kind::Int) {
    mag = v.magnitude;
    return true;
  }
  // A run of digits too long for 64 bits is still an integer, just out of range.
  std::string_view s = n.text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos) {
    overflow = true;
    return true;
  }
  return false;
}

template <class T>
Status read_unsigned(Pass pass, const Node& in, T& out, std::string_view expected) {
  const Node& n = yaml::deref(in);
  constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
  if (pass == Pass::Direct) {
    std::uint64_t mag = 0;
    bool overflow = false;
    if (!direct_unsigned(n, mag, overflow)) return fail(invalid_type(n, expected));
    if (overflow || mag > kMax) return fail(invalid_value(n, expected));
    out = static_cast<T>(mag);
    return {};
  }
  if (!n.is_scalar()) return fail(invalid_type(n, expected));
  ScalarValue v = yaml::resolve_scalar(n);
  if (v.kind != ScalarValue::Kind::Int) return fail(invalid_type(n, expected));
  if (v.negative || v.magnitude > kMax) return fail(invalid_value(n, expected));
  out = static_cast<T>(v.magnitude);
  return {};
}

// A decimal text rounded straight to the nearest 32-bit float (going through a
// double first could round twice).
float decimal_to_f32(std::string_view text, double fallback) {
  if (!std::isfinite(fallback)) return static_cast<float>(fallback);
  bool neg = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  std::string digits = (!text.empty() && text[0] == '.') ? "0" + std::string(text) : std::string(text);
  float f = 0.0f;
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return static_cast<float>(fallback);
  return neg ? -f : f;
}

// Both passes: a plain integer or float.
Status read_f32(Pass, const Node& in, float& out) {
  const Node& n = yaml::deref(in);
  if (n.is_scalar() && n.plain) {
    ScalarValue v = yaml::resolve_scalar(n);
    if (v.kind == ScalarValue::Kind::Int) {
      float f = static_cast<float>(v.magnitude);
      out = v.negative ? -f : f;
      return {};
    }
    if (v.kind == ScalarValue::Kind::Float) {
      out = decimal_to_f32(n.text, v.number);
      return {};
    }
  }
  return fail(invalid_type(n, "f32"));
}

// A sequence read element by element; "nothing here" is the empty list.
template <class T, class ReadOne>
Status read_list(Pass pass, const Node& in, std::vector<T>& out, ReadOne read_one) {
  const Node& n = yaml::deref(in);
  if (is_null(pass, n)) {
    out.clear();
    return {};
  }
  if (n.type != Node::Type::Sequence) return fail(invalid_type(n, "a sequence"));
  std::vector<T> items;
  items.reserve(n.items.size());
  for (const auto& item : n.items) {
    T entry{};
    if (auto st = read_one(pass, *item, entry); !st) return st;
    items.push_back(std::move(entry));
  }
  out = std::move(items);
  return {};
}

Status read_text_list(Pass pass, const Node& in, std::vector<std::string>& out) {
  return read_list(pass, in, out, read_text);
}

// --- records ---------------------------------------------------------------

struct Field {
  std::string_view name;
  std::function<Status(Pass, const Node&)> read;
};

// A record as the reader sees it: its name in reading errors, its fields in
// schema order, and the indexes of the fields it cannot do without, in the order
// their absence is reported.
struct Record {
  std::string_view name;
  std::vector<Field> fields;
  std::vector<std::size_t> required = {};
};

// Reads the keys of a record's mapping in document order into the fields, then
// reports the first required field still unset. Unknown keys are skipped
// unexamined; "nothing here" reads as an empty mapping.
Status read_record(Pass pass, const Node& in, const Record& record) {
  std::vector<bool> set(record.fields.size(), false);
  const Node& n = yaml::deref(in);
  if (!is_null(pass, n)) {
    if (n.type != Node::Type::Mapping) return fail(invalid_type(n, record.name));
    for (const auto& [key_node, value] : n.entries) {
      const Node& key = yaml::deref(*key_node);
      bool text_key =
          key.is_scalar() && (pass == Pass::Direct || yaml::resolve_scalar(key).kind == ScalarValue::Kind::String);
      if (!text_key) return fail(invalid_type(key, "field identifier"));
      for (std::size_t i = 0; i < record.fields.size(); ++i) {
        const Field& f = record.fields[i];
        if (f.name != key.text) continue;
        if (set[i]) return fail(YamlError::message(fmt::format("duplicate field `{}`", f.name)));
        set[i] = true;
        if (auto st = f.read(pass, *value); !st) return st;
        break;
      }
    }
  }
  for (std::size_t i : record.required) {
    if (!set[i]) return fail(YamlError::message(fmt::format("missing field `{}`", record.fields[i].name)));
  }
  return {};
}

// Binds a member to the reader of its type.
Field field(std::string_view name, std::string& m) {
  return Field{name, [&m](Pass p, const Node& n) { return read_text(p, n, m); }};
}
Field field(std::string_view name, std::optional<std::string>& m) {
  return Field{name, [&m](Pass p, const Node& n) { return read_optional_text(p, n, m); }};
}
Field field(std::string_view name, bool& m) {
  return Field{name, [&m](Pass p, const Node& n) { return read_bool(p, n, m); }};
}
Field field(std::string_view name, float& m) {
  return Field{name, [&m](Pass p, const Node& n) { return read_f32(p, n, m); }};
}
Field field(std::string_view name, std::vector<std::string>& m) {
  return Field{name, [&m](Pass p, const Node& n) { return read_text_list(p, n, m); }};
}

// Unsigned fields name their type in errors: u64, usize, u32 or u8.
template <class T>
Field uint_field(std::string_view name, T& m, std::string_view type_name) {
  return Field{name, [&m, type_name](Pass p, const Node& n) { return read_unsigned(p, n, m, type_name); }};
}

Record record_of(ServerConfig& s) {
  return {"struct ServerConfig",
          {field("bind", s.bind), field("upstream_url", s.upstream_url),
           uint_field("upstream_timeout_secs", s.upstream_timeout_secs, "u64"),
           field("sanitize_tools", s.sanitize_tools)}};
}

Record record_of(LlmConfig& s) {
  return {"struct LlmConfig",
          {field("endpoint", s.endpoint), field("model", s.model), uint_field("max_context", s.max_context, "usize"),
           field("temperature", s.temperature), field("top_p", s.top_p), uint_field("top_k", s.top_k, "u32"),
           field("repeat_penalty", s.repeat_penalty), uint_field("timeout_secs", s.timeout_secs, "u64")}};
}

Record record_of(RoutingConfig& s) {
  return {"struct RoutingConfig",
          {field("local_only_intents", s.local_only_intents), field("remote_only_intents", s.remote_only_intents),
           field("fast_local_intents", s.fast_local_intents), field("confidence_threshold", s.confidence_threshold),
           field("uncertain_fallback_to_remote", s.uncertain_fallback_to_remote)}};
}

Record record_of(TextCompressionConfig& s) {
  return {"struct TextCompressionConfig",
          {uint_field("max_files_in_listing", s.max_files_in_listing, "usize"),
           uint_field("max_lines_per_file", s.max_lines_per_file, "usize"),
           uint_field("max_diff_hunks", s.max_diff_hunks, "usize"), field("include_file_sizes", s.include_file_sizes),
           field("include_timestamps", s.include_timestamps)}};
}

Record record_of(ImagePipelineConfig& s) {
  return {"struct ImagePipelineConfig",
          {field("enabled", s.enabled), uint_field("max_dimension", s.max_dimension, "u32"),
           uint_field("jpeg_quality", s.jpeg_quality, "u8"), field("strip_metadata", s.strip_metadata),
           field("ocr_engine", s.ocr_engine), field("ocr_fallback_threshold", s.ocr_fallback_threshold),
           uint_field("vision_caption_max_tokens", s.vision_caption_max_tokens, "u32"),
           field("drop_decorative", s.drop_decorative), field("allowed_extensions", s.allowed_extensions),
           field("ignored_directories", s.ignored_directories)}};
}

Record record_of(ToolExecutionConfig& s) {
  return {"struct ToolExecutionConfig",
          {field("enabled", s.enabled), field("allowed_commands", s.allowed_commands),
           uint_field("command_timeout_sec", s.command_timeout_sec, "u64"),
           uint_field("max_output_bytes", s.max_output_bytes, "usize"),
           field("require_confirmation_for", s.require_confirmation_for)}};
}

Record record_of(CacheConfig& s) {
  return {"struct CacheConfig",
          {field("enabled", s.enabled), uint_field("ttl_minutes", s.ttl_minutes, "u64"),
           field("similarity_threshold", s.similarity_threshold), field("image_hash_cache", s.image_hash_cache),
           field("cache_dir", s.cache_dir)}};
}

Record record_of(LoggingConfig& s) {
  return {"struct LoggingConfig",
          {field("level", s.level), field("format", s.format), field("file", s.file),
           field("include_request_id", s.include_request_id)}};
}

Record record_of(UpstreamConfig& s) {
  return {"struct UpstreamConfig",
          {field("name", s.name), field("url", s.url), field("api_key", s.api_key), field("user_agent", s.user_agent),
           field("models", s.models)},
          {0, 1}};
}

Record record_of(ApiKeyProfile& s) {
  return {"struct ApiKeyProfile",
          {field("name", s.name), field("key", s.key), field("chain", s.chain),
           field("skip_intent_classification", s.skip_intent_classification)},
          {0, 1, 2}};
}

Record record_of(Config& c);

// One record of type T; fields not written keep the value `out` starts with.
template <class T>
Status read_struct(Pass pass, const Node& n, T& out) {
  return read_record(pass, n, record_of(out));
}

// A section: a present section starts from its per-key defaults, not from the
// section default (which differs for tool_execution).
template <class T>
Field section(std::string_view name, T& member) {
  return Field{name, [&member](Pass p, const Node& n) {
                 T value{};
                 if (auto st = read_struct(p, n, value); !st) return st;
                 member = std::move(value);
                 return Status{};
               }};
}

// A list of records; the first entry that fails ends the reading.
template <class T>
Field record_list(std::string_view name, std::vector<T>& member) {
  return Field{name, [&member](Pass p, const Node& n) { return read_list(p, n, member, read_struct<T>); }};
}

Record record_of(Config& c) {
  return {"struct Config",
          {section("server", c.server), section("llm", c.llm), section("routing", c.routing),
           section("text_compression", c.text_compression), section("image_pipeline", c.image_pipeline),
           section("tool_execution", c.tool_execution), section("cache", c.cache), section("logging", c.logging),
           record_list("upstreams", c.upstreams), record_list("api_key_profiles", c.api_key_profiles)}};
}

result<Config, YamlError> map_document(Pass pass, const NodePtr& root) {
  Config cfg;
  if (!root) return cfg;  // no document at all: every default
  if (auto st = read_struct(pass, *root, cfg); !st) return fail(std::move(st).error());
  return cfg;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "%YAML" lines at the head of the text must carry a version digits.digits.
Status check_yaml_directive(std::string_view text) {
  bool first = true;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    std::size_t nb = line.find_first_not_of(" \t");
    if (nb == std::string_view::npos || line[nb] == '#') {
      if (end == text.size()) break;
      continue;
    }
    if (first && line[0] != '%') return {};
    first = false;
    if (line.substr(0, 5) != "%YAML") return {};
    std::string_view rest = line.substr(5);
    if (!rest.empty() && is_blank(rest[0])) {
      std::size_t i = rest.find_first_not_of(" \t");
      auto digits = [&](std::size_t& k) {
        std::size_t s = k;
        while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
        return k > s;
      };
      bool ok = i != std::string_view::npos && digits(i) && i < rest.size() && rest[i] == '.' && digits(++i);
      if (ok && i < rest.size()) {
        std::size_t j = rest.find_first_not_of(" \t", i);
        ok = (j == std::string_view::npos) || (j > i && rest[j] == '#');
      }
      if (!ok) return fail(YamlError::message("invalid %YAML directive"));
    }
    if (end == text.size()) break;
  }
  return {};
}

}  // namespace

result<Config, YamlError> parse_config_yaml(std::string_view text) {
  if (auto st = check_yaml_directive(text); !st) return fail(std::move(st).error());

  auto stream = yaml::parse_stream(text);
  if (!stream) return fail(std::move(stream).error());

  // Direct pass: lenient scalars, merge keys ignored.
  if (auto cfg = map_document(Pass::Direct, stream->root)) return cfg;

  // Fallback pass: merge keys resolved, core typing.
  auto merged = yaml::resolve_merges(stream->root);
  if (!merged) return fail(std::move(merged).error());
  return map_document(Pass::Fallback, *merged);
}

result<Config, YamlError> Config::from_yaml(std::string_view text) { return parse_config_yaml(text); }

}  // namespace tollmark
