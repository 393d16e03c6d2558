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
#include <span>

#include "config/config.hpp"
#include "config/yaml_tree.hpp"

namespace tollmark {

namespace {

using yaml::Node;
using yaml::NodePtr;
using yaml::ScalarValue;

enum class Pass { Direct, Fallback };

struct Ctx {
  Pass pass;
  std::uint64_t expansion_limit;
  std::uint64_t expansions = 0;
};

using Status = result<void, YamlError>;

YamlError invalid_type(const Node& n, std::string_view expected) {
  return YamlError::message(fmt::format("invalid type: {}, expected {}", yaml::describe(n), expected));
}

YamlError invalid_value(const Node& n, std::string_view expected) {
  return YamlError::message(fmt::format("invalid value: {}, expected {}", yaml::describe(n), expected));
}

// The node an alias stands for; every expansion is charged to the budget.
result<const Node*, YamlError> follow(Ctx& ctx, const Node& n) {
  if (n.type != Node::Type::Alias) return &n;
  ctx.expansions += n.target->events;
  if (ctx.expansions > ctx.expansion_limit) return fail(YamlError::message("repetition limit exceeded"));
  return n.target.get();
}

bool is_empty_value(const Node& n) { return n.is_scalar() && n.plain && n.tag.empty() && n.text.empty(); }

bool is_null(Ctx& ctx, const Node& n) {
  if (!n.is_scalar()) return false;
  if (ctx.pass == Pass::Direct) return is_empty_value(n);
  return yaml::resolve_scalar(n).kind == ScalarValue::Kind::Null;
}

bool is_null_word(const Node& n) {
  return n.is_scalar() && n.plain &&
         (n.text.empty() || n.text == "~" || n.text == "null" || n.text == "Null" || n.text == "NULL");
}

// --- scalar fields ---------------------------------------------------------

Status read_text(Ctx& ctx, const Node& in, std::string& out) {
  auto r = follow(ctx, in);
  if (!r) return fail(std::move(r).error());
  const Node& n = **r;
  if (ctx.pass == Pass::Direct) {
    if (!n.is_scalar()) return fail(invalid_type(n, "a string"));
    out = n.text;
    return {};
  }
  if (!n.is_scalar() || yaml::resolve_scalar(n).kind != ScalarValue::Kind::String) {
    return fail(invalid_type(n, "a string"));
  }
  out = n.text;
  return {};
}

Status read_optional_text(Ctx& ctx, const Node& in, std::optional<std::string>& out) {
  auto r = follow(ctx, in);
  if (!r) return fail(std::move(r).error());
  const Node& n = **r;
  if (ctx.pass == Pass::Direct) {
    if (!n.is_scalar()) return fail(invalid_type(n, "a string"));
    if (is_null_word(n)) out.reset();
    else out = n.text;
    return {};
  }
  if (n.is_scalar()) {
    auto kind = yaml::resolve_scalar(n).kind;
    if (kind == ScalarValue::Kind::Null) {
      out.reset();
      return {};
    }
    if (kind == ScalarValue::Kind::String) {
      out = n.text;
      return {};
    }
  }
  return fail(invalid_type(n, "a string"));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Status read_bool(Ctx& ctx, const Node& in, bool& out) {
  auto r = follow(ctx, in);
  if (!r) return fail(std::move(r).error());
  const Node& n = **r;
  if (n.is_scalar() && n.plain) {
    if (ctx.pass == Pass::Direct) {
      for (std::string_view t : {"y", "yes", "on", "true"}) {
        if (ascii_iequals(n.text, t)) { out = true; return {}; }
      }
      for (std::string_view f : {"n", "no", "off", "false"}) {
        if (ascii_iequals(n.text, f)) { out = false; return {}; }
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
Status read_unsigned(Ctx& ctx, const Node& in, T& out, std::string_view expected) {
  auto r = follow(ctx, in);
  if (!r) return fail(std::move(r).error());
  const Node& n = **r;
  constexpr std::uint64_t kMax = std::numeric_limits<T>::max();
  if (ctx.pass == Pass::Direct) {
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

Status read_f32(Ctx& ctx, const Node& in, float& out) {
  auto r = follow(ctx, in);
  if (!r) return fail(std::move(r).error());
  const Node& n = **r;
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

Status read_text_list(Ctx& ctx, const Node& in, std::vector<std::string>& out) {
  auto r = follow(ctx, in);
  if (!r) return fail(std::move(r).error());
  const Node& n = **r;
  if (is_null(ctx, n)) {
    out.clear();
    return {};
  }
  if (n.type != Node::Type::Sequence) return fail(invalid_type(n, "a sequence"));
  std::vector<std::string> items;
  items.reserve(n.items.size());
  for (const auto& item : n.items) {
    std::string s;
    if (auto st = read_text(ctx, *item, s); !st) return st;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

// --- records ---------------------------------------------------------------

struct Field {
  std::string_view name;
  std::function<Status(Ctx&, const Node&)> read;
};

// Reads the keys of a record's mapping in document order into the fields; `set`
// reports which fields were present. Unknown keys are skipped unexamined.
Status read_record(Ctx& ctx, const Node& in, std::string_view struct_name, std::span<const Field> fields,
                   std::vector<bool>& set) {
  set.assign(fields.size(), false);
  auto r = follow(ctx, in);
  if (!r) return fail(std::move(r).error());
  const Node& n = **r;
  if (is_null(ctx, n)) return {};
  if (n.type != Node::Type::Mapping) return fail(invalid_type(n, struct_name));
  for (const auto& [key_node, value] : n.entries) {
    auto k = follow(ctx, *key_node);
    if (!k) return fail(std::move(k).error());
    const Node& key = **k;
    bool text_key = key.is_scalar() &&
                    (ctx.pass == Pass::Direct || yaml::resolve_scalar(key).kind == ScalarValue::Kind::String);
    if (!text_key) return fail(invalid_type(key, "field identifier"));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key.text) continue;
      if (set[i]) return fail(YamlError::message(fmt::format("duplicate field `{}`", fields[i].name)));
      set[i] = true;
      if (auto st = fields[i].read(ctx, *value); !st) return st;
      break;
    }
  }
  return {};
}

// Binds a member to the reader of its type.
Field field(std::string_view name, std::string& m) {
  return Field{name, [&m](Ctx& c, const Node& n) { return read_text(c, n, m); }};
}
Field field(std::string_view name, std::optional<std::string>& m) {
  return Field{name, [&m](Ctx& c, const Node& n) { return read_optional_text(c, n, m); }};
}
Field field(std::string_view name, bool& m) {
  return Field{name, [&m](Ctx& c, const Node& n) { return read_bool(c, n, m); }};
}
Field field(std::string_view name, float& m) {
  return Field{name, [&m](Ctx& c, const Node& n) { return read_f32(c, n, m); }};
}
Field field(std::string_view name, std::vector<std::string>& m) {
  return Field{name, [&m](Ctx& c, const Node& n) { return read_text_list(c, n, m); }};
}

// Unsigned fields name their type in errors: u64, usize, u32 or u8.
template <class T>
Field uint_field(std::string_view name, T& m, std::string_view type_name) {
  return Field{name, [&m, type_name](Ctx& c, const Node& n) { return read_unsigned(c, n, m, type_name); }};
}

Status read_server(Ctx& ctx, const Node& n, ServerConfig& s) {
  const Field fields[] = {
      field("bind", s.bind),
      field("upstream_url", s.upstream_url),
      uint_field("upstream_timeout_secs", s.upstream_timeout_secs, "u64"),
      field("sanitize_tools", s.sanitize_tools),
  };
  std::vector<bool> set;
  return read_record(ctx, n, "struct ServerConfig", fields, set);
}

Status read_llm(Ctx& ctx, const Node& n, LlmConfig& s) {
  const Field fields[] = {
      field("endpoint", s.endpoint),
      field("model", s.model),
      uint_field("max_context", s.max_context, "usize"),
      field("temperature", s.temperature),
      field("top_p", s.top_p),
      uint_field("top_k", s.top_k, "u32"),
      field("repeat_penalty", s.repeat_penalty),
      uint_field("timeout_secs", s.timeout_secs, "u64"),
  };
  std::vector<bool> set;
  return read_record(ctx, n, "struct LlmConfig", fields, set);
}

Status read_routing(Ctx& ctx, const Node& n, RoutingConfig& s) {
  const Field fields[] = {
      field("local_only_intents", s.local_only_intents),
      field("remote_only_intents", s.remote_only_intents),
      field("fast_local_intents", s.fast_local_intents),
      field("confidence_threshold", s.confidence_threshold),
      field("uncertain_fallback_to_remote", s.uncertain_fallback_to_remote),
  };
  std::vector<bool> set;
  return read_record(ctx, n, "struct RoutingConfig", fields, set);
}

Status read_text_compression(Ctx& ctx, const Node& n, TextCompressionConfig& s) {
  const Field fields[] = {
      uint_field("max_files_in_listing", s.max_files_in_listing, "usize"),
      uint_field("max_lines_per_file", s.max_lines_per_file, "usize"),
      uint_field("max_diff_hunks", s.max_diff_hunks, "usize"),
      field("include_file_sizes", s.include_file_sizes),
      field("include_timestamps", s.include_timestamps),
  };
  std::vector<bool> set;
  return read_record(ctx, n, "struct TextCompressionConfig", fields, set);
}

Status read_image_pipeline(Ctx& ctx, const Node& n, ImagePipelineConfig& s) {
  const Field fields[] = {
      field("enabled", s.enabled),
      uint_field("max_dimension", s.max_dimension, "u32"),
      uint_field("jpeg_quality", s.jpeg_quality, "u8"),
      field("strip_metadata", s.strip_metadata),
      field("ocr_engine", s.ocr_engine),
      field("ocr_fallback_threshold", s.ocr_fallback_threshold),
      uint_field("vision_caption_max_tokens", s.vision_caption_max_tokens, "u32"),
      field("drop_decorative", s.drop_decorative),
      field("allowed_extensions", s.allowed_extensions),
      field("ignored_directories", s.ignored_directories),
  };
  std::vector<bool> set;
  return read_record(ctx, n, "struct ImagePipelineConfig", fields, set);
}

Status read_tool_execution(Ctx& ctx, const Node& n, ToolExecutionConfig& s) {
  const Field fields[] = {
      field("enabled", s.enabled),
      field("allowed_commands", s.allowed_commands),
      uint_field("command_timeout_sec", s.command_timeout_sec, "u64"),
      uint_field("max_output_bytes", s.max_output_bytes, "usize"),
      field("require_confirmation_for", s.require_confirmation_for),
  };
  std::vector<bool> set;
  return read_record(ctx, n, "struct ToolExecutionConfig", fields, set);
}

Status read_cache(Ctx& ctx, const Node& n, CacheConfig& s) {
  const Field fields[] = {
      field("enabled", s.enabled),
      uint_field("ttl_minutes", s.ttl_minutes, "u64"),
      field("similarity_threshold", s.similarity_threshold),
      field("image_hash_cache", s.image_hash_cache),
      field("cache_dir", s.cache_dir),
  };
  std::vector<bool> set;
  return read_record(ctx, n, "struct CacheConfig", fields, set);
}

Status read_logging(Ctx& ctx, const Node& n, LoggingConfig& s) {
  const Field fields[] = {
      field("level", s.level),
      field("format", s.format),
      field("file", s.file),
      field("include_request_id", s.include_request_id),
  };
  std::vector<bool> set;
  return read_record(ctx, n, "struct LoggingConfig", fields, set);
}

// The first required field (in the given order) that is unset.
Status require(std::span<const Field> fields, const std::vector<bool>& set, std::initializer_list<std::size_t> order) {
  for (std::size_t i : order) {
    if (!set[i]) return fail(YamlError::message(fmt::format("missing field `{}`", fields[i].name)));
  }
  return {};
}

Status read_upstream(Ctx& ctx, const Node& n, UpstreamConfig& s) {
  const Field fields[] = {
      field("name", s.name),
      field("url", s.url),
      field("api_key", s.api_key),
      field("user_agent", s.user_agent),
      field("models", s.models),
  };
  std::vector<bool> set;
  if (auto st = read_record(ctx, n, "struct UpstreamConfig", fields, set); !st) return st;
  return require(fields, set, {0, 1});
}

Status read_profile(Ctx& ctx, const Node& n, ApiKeyProfile& s) {
  const Field fields[] = {
      field("name", s.name),
      field("key", s.key),
      field("chain", s.chain),
      field("skip_intent_classification", s.skip_intent_classification),
  };
  std::vector<bool> set;
  if (auto st = read_record(ctx, n, "struct ApiKeyProfile", fields, set); !st) return st;
  return require(fields, set, {0, 1, 2});
}

template <class T>
Status read_record_list(Ctx& ctx, const Node& in, std::vector<T>& out, Status (*read_one)(Ctx&, const Node&, T&)) {
  auto r = follow(ctx, in);
  if (!r) return fail(std::move(r).error());
  const Node& n = **r;
  if (is_null(ctx, n)) {
    out.clear();
    return {};
  }
  if (n.type != Node::Type::Sequence) return fail(invalid_type(n, "a sequence"));
  std::vector<T> items;
  items.reserve(n.items.size());
  for (const auto& item : n.items) {
    T entry;
    if (auto st = read_one(ctx, *item, entry); !st) return st;
    items.push_back(std::move(entry));
  }
  out = std::move(items);
  return {};
}

// A section field: a present section starts from its per-key defaults.
template <class T>
Field section_field(std::string_view name, T& member, Status (*read)(Ctx&, const Node&, T&)) {
  return Field{name, [&member, read](Ctx& c, const Node& n) {
                 T section{};
                 if (auto st = read(c, n, section); !st) return st;
                 member = std::move(section);
                 return Status{};
               }};
}

result<Config, YamlError> map_document(Ctx& ctx, const NodePtr& root) {
  Config cfg;
  if (!root) return cfg;  // no document at all: every default
  const Field fields[] = {
      section_field("server", cfg.server, read_server),
      section_field("llm", cfg.llm, read_llm),
      section_field("routing", cfg.routing, read_routing),
      section_field("text_compression", cfg.text_compression, read_text_compression),
      section_field("image_pipeline", cfg.image_pipeline, read_image_pipeline),
      section_field("tool_execution", cfg.tool_execution, read_tool_execution),
      section_field("cache", cfg.cache, read_cache),
      section_field("logging", cfg.logging, read_logging),
      Field{"upstreams", [&cfg](Ctx& c, const Node& n) { return read_record_list(c, n, cfg.upstreams, read_upstream); }},
      Field{"api_key_profiles",
            [&cfg](Ctx& c, const Node& n) { return read_record_list(c, n, cfg.api_key_profiles, read_profile); }},
  };
  std::vector<bool> set;
  if (auto st = read_record(ctx, *root, "struct Config", fields, set); !st) return fail(std::move(st).error());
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

  const yaml::Budget budget;
  auto stream = yaml::parse_stream(text, budget);
  if (!stream) return fail(std::move(stream).error());
  const std::uint64_t expansion_limit = budget.expansion_factor * std::max<std::uint64_t>(stream->root_events, 1);

  // Direct pass: lenient scalars, merge keys ignored.
  Ctx direct{Pass::Direct, expansion_limit};
  if (auto cfg = map_document(direct, stream->root)) return cfg;

  // Fallback pass: merge keys resolved, core typing.
  auto merged = yaml::resolve_merges(stream->root);
  if (!merged) return fail(std::move(merged).error());
  Ctx strict{Pass::Fallback, expansion_limit};
  return map_document(strict, *merged);
}

result<Config, YamlError> Config::from_yaml(std::string_view text) { return parse_config_yaml(text); }

}  // namespace tollmark
