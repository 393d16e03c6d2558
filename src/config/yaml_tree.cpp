#include "config/yaml_tree.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tollmark::yaml {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Digits of the given base, at least one; the value, or nothing on overflow or a
// foreign character.
std::optional<std::uint64_t> parse_digits(std::string_view s, int base, bool& overflow) {
  overflow = false;
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
    } else {
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  if (overflow) return std::nullopt;
  return v;
}

bool is_float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view r = s.substr(i);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (i == 0 && (r == ".nan" || r == ".NaN" || r == ".NAN")) return true;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++exp; }
    if (exp == 0) return false;
  }
  return i == s.size();
}

double parse_float(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  std::string_view r = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? s.substr(1) : s;
  if (iequals(r, ".inf")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (iequals(r, ".nan")) return std::numeric_limits<double>::quiet_NaN();
  double v = 0.0;
  std::string tmp(r);
  if (!tmp.empty() && tmp[0] == '.') tmp.insert(tmp.begin(), '0');
  auto res = std::from_chars(tmp.data(), tmp.data() + tmp.size(), v);
  if (res.ec == std::errc::result_out_of_range) v = HUGE_VAL;  // only overflow matters here
  return neg ? -v : v;
}

// The shortest digits that read back as `d`, written out in full without an
// exponent (1e20 as 100000000000000000000.0, 1e-7 as 0.0000001), with ".0"
// when there is no fractional part.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);  // shortest round trip, maybe with an exponent
  const auto e = s.find('e');
  if (e == std::string::npos) return s.find('.') == std::string::npos ? s + ".0" : s;
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const int exp = std::stoi(s.substr(e + 1 - sign.size()));
  std::string digits = s.substr(0, e - sign.size());
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // The value is 0.<digits> times 10^(exp + 1).
  const int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

}  // namespace

ScalarValue resolve_scalar(const Node& n) {
  ScalarValue v;
  if (!n.plain || n.tag == kStrTag || n.tag == "!") return v;  // String
  const std::string& s = n.text;
  if (is_null_word(s)) { v.kind = ScalarValue::Kind::Null; return v; }
  if (iequals(s, "true") || iequals(s, "false")) {
    v.kind = ScalarValue::Kind::Bool;
    v.boolean = iequals(s, "true");
    return v;
  }
  // Integer: optional sign, then decimal digits or a 0x / 0o / 0b prefix.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  }
  bool overflow = false;
  if (auto mag = parse_digits(body, base, overflow)) {
    // A negative value beyond the signed 64-bit range reads as a float.
    if (!neg || *mag <= std::uint64_t{1} << 63) {
      v.kind = ScalarValue::Kind::Int;
      v.negative = neg && *mag != 0;
      v.magnitude = *mag;
      return v;
    }
  }
  if (is_float_syntax(s)) {
    v.kind = ScalarValue::Kind::Float;
    v.number = parse_float(s);
    return v;
  }
  return v;
}

std::string describe(const Node& node) {
  const Node& n = deref(node);
  switch (n.type) {
    case Node::Type::Sequence: return "sequence";
    case Node::Type::Mapping: return "map";
    default: break;
  }
  ScalarValue v = resolve_scalar(n);
  switch (v.kind) {
    case ScalarValue::Kind::Null: return "unit value";
    case ScalarValue::Kind::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case ScalarValue::Kind::Int: return fmt::format("integer `{}{}`", v.negative ? "-" : "", v.magnitude);
    case ScalarValue::Kind::Float: return fmt::format("floating point `{}`", format_float(v.number));
    case ScalarValue::Kind::String: break;
  }
  return "string " + debug_quote(n.text);
}

namespace {

// A key's identity for the duplicate test and its description in the message.
// A sequence or mapping used as a key is compared by its content; one too large
// to compare cheaply gets no identity and is never a duplicate.
struct KeyId {
  std::string id;
  std::string description;
};

std::optional<KeyId> key_id(const Node& key);

constexpr std::size_t kMaxComparedKeyNodes = 4096;

// Appends an encoding of the node's content that two nodes share exactly when
// they are equal; false once more than `budget` nodes have been visited.
bool encode_key(const Node& node, std::string& out, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  const Node& n = deref(node);
  if (n.is_scalar()) {
    std::string id = key_id(n)->id;
    out += fmt::format("{}:{}", id.size(), id);
    return true;
  }
  if (n.type == Node::Type::Sequence) {
    out += '[';
    for (const auto& item : n.items) {
      if (!encode_key(*item, out, budget)) return false;
    }
    out += ']';
    return true;
  }
  out += '{';
  for (const auto& [k, v] : n.entries) {
    if (!encode_key(*k, out, budget) || !encode_key(*v, out, budget)) return false;
  }
  out += '}';
  return true;
}

std::optional<KeyId> key_id(const Node& key) {
  const Node& n = deref(key);
  if (!n.is_scalar()) {
    std::string id = "c";
    std::size_t budget = kMaxComparedKeyNodes;
    if (!encode_key(n, id, budget)) return std::nullopt;
    return KeyId{std::move(id), "in YAML map"};
  }
  ScalarValue v = resolve_scalar(n);
  switch (v.kind) {
    case ScalarValue::Kind::Null: return KeyId{"n", "with null key"};
    case ScalarValue::Kind::Bool: {
      std::string b = v.boolean ? "true" : "false";
      return KeyId{"b" + b, "with key `" + b + "`"};
    }
    case ScalarValue::Kind::Int: {
      std::string num = fmt::format("{}{}", v.negative ? "-" : "", v.magnitude);
      return KeyId{"i" + num, "with key " + num};
    }
    case ScalarValue::Kind::Float: {
      std::string num = format_float(v.number);
      return KeyId{"f" + num, "with key " + num};
    }
    case ScalarValue::Kind::String: break;
  }
  return KeyId{"s" + n.text, "with key " + debug_quote(n.text)};
}

std::string_view error_kind_name(yaml_error_type_t t) {
  switch (t) {
    case YAML_MEMORY_ERROR: return "MEMORY";
    case YAML_READER_ERROR: return "READER";
    case YAML_SCANNER_ERROR: return "SCANNER";
    case YAML_PARSER_ERROR: return "PARSER";
    case YAML_COMPOSER_ERROR: return "COMPOSER";
    default: return "PARSER";
  }
}

YamlMark to_mark(const yaml_mark_t& m) { return YamlMark{m.line + 1, m.column + 1}; }

struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e{};
  bool live = false;
  ~Event() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
};

// One open sequence or mapping while the tree is built.
struct Frame {
  std::shared_ptr<Node> node;
  std::string path;            // path of this collection ("." for the top)
  std::string anchor;          // registered when the collection ends
  std::uint64_t first_event = 0;
  NodePtr pending_key;         // mapping: key waiting for its value
  std::unordered_map<std::string, YamlMark> keys;  // mapping: keys seen so far
};

// Path of element `index` of the sequence at `parent`.
std::string item_path(const std::string& parent, std::size_t index) {
  return fmt::format("{}[{}]", parent == "." ? std::string() : parent, index);
}

// Path of a value of the mapping at `parent` under `key`; a key that is no
// scalar, or a key itself, shows as "?".
std::string entry_path(const std::string& parent, const Node* key) {
  std::string seg = "?";
  if (key) {
    const Node& k = deref(*key);
    if (k.is_scalar()) seg = k.text;
  }
  return parent == "." ? seg : parent + "." + seg;
}

std::string child_path(const Frame& parent) {
  if (parent.node->type == Node::Type::Sequence) return item_path(parent.path, parent.node->items.size());
  return entry_path(parent.path, parent.pending_key.get());
}

// An alias whose copy of `target` would be read at `level` (the level a
// collection standing there would take) and goes beyond `limit` levels: the
// error at the first collection in reading order that lies beyond the limit,
// with the path of the collection holding it. `path` is the alias's own path
// and `parent_path` that of the collection holding the alias.
YamlError nesting_breach(const Node& target, std::uint64_t level, std::uint64_t limit, std::string path,
                         std::string parent_path) {
  const Node* cur = &deref(target);
  while (level <= limit) {
    const Node* next = nullptr;
    std::string next_path;
    auto deep_enough = [&](const Node& child) { return level + deref(child).height > limit; };
    if (cur->type == Node::Type::Sequence) {
      for (std::size_t i = 0; i < cur->items.size() && !next; ++i) {
        if (deep_enough(*cur->items[i])) {
          next = &deref(*cur->items[i]);
          next_path = item_path(path, i);
        }
      }
    } else {
      for (const auto& [k, v] : cur->entries) {
        if (deep_enough(*k)) {
          next = &deref(*k);
          next_path = entry_path(path, nullptr);
        } else if (deep_enough(*v)) {
          next = &deref(*v);
          next_path = entry_path(path, k.get());
        }
        if (next) break;
      }
    }
    if (!next) break;  // heights say otherwise; report where the walk stands
    parent_path = std::exchange(path, std::move(next_path));
    cur = next;
    ++level;
  }
  return YamlError::at("recursion limit exceeded", cur->mark, std::move(parent_path));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string budget_breach(std::string_view kind, std::string_view counter, std::uint64_t count) {
  return fmt::format("YAML budget exceeded: {} {{ {}: {} }}", kind, counter, count);
}

}  // namespace

result<Stream, YamlError> parse_stream(std::string_view text, const Budget& budget) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());

  Stream stream;
  std::uint64_t events = 0, aliases = 0, anchors = 0, nodes = 0, scalar_bytes = 0;
  std::uint64_t depth = 0;
  std::uint64_t doc_first_event = 0;
  std::vector<Frame> stack;
  std::unordered_map<std::string, NodePtr> anchor_map;
  std::optional<YamlError> pending;  // first value-stage error of the first document
  bool in_first = false;

  auto current_path = [&]() -> std::string { return stack.empty() ? std::string(".") : stack.back().path; };

  // Attaches a finished node to its parent (or makes it the root).
  auto attach = [&](NodePtr node) {
    if (!stack.empty()) {
      Node& parent = *stack.back().node;
      parent.expansions = saturating_add(parent.expansions, node->expansions);
      parent.height = std::max(parent.height, node->height + 1);
    }
    if (stack.empty()) {
      if (in_first) stream.root = std::move(node);
      return;
    }
    Frame& f = stack.back();
    if (f.node->type == Node::Type::Sequence) {
      f.node->items.push_back(std::move(node));
      return;
    }
    if (!f.pending_key) {
      if (auto id = key_id(*node)) {
        auto [it, fresh] = f.keys.emplace(id->id, node->mark);
        if (!fresh && !pending) {
          pending = YamlError::at(fmt::format("duplicate entry {} (first defined at line {} column {})",
                                              id->description, it->second.line, it->second.column),
                                  node->mark, f.path);
        }
      }
      f.pending_key = std::move(node);
      return;
    }
    f.node->entries.emplace_back(std::move(f.pending_key), std::move(node));
    f.pending_key.reset();
  };

  auto register_anchor = [&](const std::string& name, const NodePtr& node) {
    if (!name.empty()) anchor_map[name] = node;
  };

  auto str = [](const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); };

  Event ev;
  for (;;) {
    ev.reset();
    if (!yaml_parser_parse(&parser.p, &ev.e)) {
      const auto& p = parser.p;
      std::optional<std::string> context;
      std::optional<YamlMark> context_mark;
      if (p.context) {
        context = p.context;
        context_mark = to_mark(p.context_mark);
      }
      return fail(YamlError::syntax(std::string(error_kind_name(p.error)), p.problem ? p.problem : "unknown error",
                                    to_mark(p.problem_mark), context, context_mark));
    }
    ev.live = true;
    const yaml_event_t& e = ev.e;

    if (++events > budget.events) return fail(YamlError::message(budget_breach("Events", "events", events)));

    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        ev.reset();
        if (stream.documents > 1) {
          return fail(YamlError::message("deserializing from YAML containing more than one document is not supported"));
        }
        if (pending) return fail(std::move(*pending));
        if (stream.root &&
            stream.root->expansions > budget.expansion_factor * std::max<std::uint64_t>(stream.root_events, 1)) {
          return fail(YamlError::message("repetition limit exceeded"));
        }
        return stream;
      case YAML_DOCUMENT_START_EVENT:
        ++stream.documents;
        if (stream.documents > budget.documents) {
          return fail(YamlError::message(budget_breach("Documents", "documents", stream.documents)));
        }
        in_first = stream.documents == 1;
        anchor_map.clear();
        doc_first_event = events;
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (in_first) stream.root_events = events - doc_first_event + 1;
        if (aliases >= budget.ratio_min_aliases && aliases > budget.ratio_factor * anchors) {
          return fail(YamlError::message(fmt::format("YAML budget exceeded: AliasAnchorRatio {{ aliases: {}, anchors: {} }}",
                                                     aliases, anchors)));
        }
        in_first = false;
        break;
      case YAML_ALIAS_EVENT: {
        if (++aliases > budget.aliases) return fail(YamlError::message(budget_breach("Aliases", "aliases", aliases)));
        std::string name = str(e.data.alias.anchor);
        auto node = std::make_shared<Node>();
        node->type = Node::Type::Alias;
        node->mark = to_mark(e.start_mark);
        auto it = anchor_map.find(name);
        if (it == anchor_map.end()) {
          if (in_first && !pending) {
            std::string shown;
            for (unsigned char c : name) {
              if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
                shown.push_back(static_cast<char>(c));
              } else {
                shown += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
              }
            }
            pending = YamlError::at(fmt::format("reference to non existing anchor [{}]", shown), node->mark,
                                    current_path());
          }
          // Stands in for the missing node so the tree stays whole.
          auto empty = std::make_shared<Node>();
          empty->mark = node->mark;
          node->target = std::move(empty);
        } else {
          node->target = it->second;
          node->expansions = saturating_add(it->second->events, it->second->expansions);
          node->height = it->second->height;
          // Nesting written in the text is caught where it is written; this is
          // nesting that only the copy builds.
          if (in_first && !pending && stack.size() + node->height > budget.value_nesting) {
            pending = nesting_breach(*node, stack.size() + 1, budget.value_nesting,
                                     stack.empty() ? std::string(".") : child_path(stack.back()), current_path());
          }
        }
        attach(std::move(node));
        break;
      }
      case YAML_SCALAR_EVENT: {
        if (++nodes > budget.nodes) return fail(YamlError::message(budget_breach("Nodes", "nodes", nodes)));
        scalar_bytes += e.data.scalar.length;
        if (scalar_bytes > budget.scalar_bytes) {
          return fail(YamlError::message(budget_breach("ScalarBytes", "total_scalar_bytes", scalar_bytes)));
        }
        std::string anchor = str(e.data.scalar.anchor);
        if (!anchor.empty() && ++anchors > budget.anchors) {
          return fail(YamlError::message(budget_breach("Anchors", "anchors", anchors)));
        }
        auto node = std::make_shared<Node>();
        node->type = Node::Type::Scalar;
        node->mark = to_mark(e.start_mark);
        node->tag = str(e.data.scalar.tag);
        node->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        node->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        register_anchor(anchor, node);
        attach(std::move(node));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (++nodes > budget.nodes) return fail(YamlError::message(budget_breach("Nodes", "nodes", nodes)));
        if (++depth > budget.depth) return fail(YamlError::message(budget_breach("Depth", "depth", depth)));
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        std::string anchor = str(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor);
        if (!anchor.empty() && ++anchors > budget.anchors) {
          return fail(YamlError::message(budget_breach("Anchors", "anchors", anchors)));
        }
        Frame f;
        f.node = std::make_shared<Node>();
        f.node->type = seq ? Node::Type::Sequence : Node::Type::Mapping;
        f.node->mark = to_mark(e.start_mark);
        f.node->tag = str(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        f.node->height = 1;
        f.path = stack.empty() ? std::string(".") : child_path(stack.back());
        f.anchor = std::move(anchor);
        f.first_event = events;
        if (depth > budget.value_nesting && in_first && !pending) {
          pending = YamlError::at("recursion limit exceeded", f.node->mark, current_path());
        }
        stack.push_back(std::move(f));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (stack.empty()) return fail(YamlError::message("YAML budget exceeded: SequenceUnbalanced"));
        --depth;
        Frame f = std::move(stack.back());
        stack.pop_back();
        f.node->events = events - f.first_event + 1;
        NodePtr done = std::move(f.node);
        register_anchor(f.anchor, done);
        attach(std::move(done));
        break;
      }
    }
  }
}

namespace {

// A key that reads as the string "<<", quoted or not.
bool is_merge_key(const Node& key) {
  const Node& k = deref(key);
  return k.is_scalar() && k.text == "<<" &&
         (k.tag.empty() || k.tag == kStrTag || k.tag == "!" || k.tag == "tag:yaml.org,2002:merge");
}

class MergeResolver {
 public:
  result<NodePtr, YamlError> resolve(const NodePtr& node) {
    if (auto it = memo_.find(node.get()); it != memo_.end()) return it->second;
    auto r = build(node);
    if (!r) return r;
    memo_.emplace(node.get(), *r);
    return r;
  }

 private:
  result<NodePtr, YamlError> build(const NodePtr& node) {
    switch (node->type) {
      case Node::Type::Scalar:
        return node;
      case Node::Type::Alias: {
        auto t = resolve(node->target);
        if (!t) return t;
        if (t->get() == node->target.get()) return node;
        auto copy = std::make_shared<Node>(*node);
        copy->target = std::move(*t);
        return NodePtr(std::move(copy));
      }
      case Node::Type::Sequence: {
        auto copy = std::make_shared<Node>(*node);
        for (auto& item : copy->items) {
          auto r = resolve(item);
          if (!r) return r;
          item = std::move(*r);
        }
        return NodePtr(std::move(copy));
      }
      case Node::Type::Mapping:
        break;
    }
    auto copy = std::make_shared<Node>();
    copy->type = Node::Type::Mapping;
    copy->mark = node->mark;
    copy->tag = node->tag;
    copy->events = node->events;
    copy->expansions = node->expansions;
    std::vector<NodePtr> merges;
    for (const auto& [k, v] : node->entries) {
      auto rv = resolve(v);
      if (!rv) return rv;
      if (is_merge_key(*k)) {
        merges.push_back(std::move(*rv));
        continue;
      }
      auto rk = resolve(k);
      if (!rk) return rk;
      copy->entries.emplace_back(std::move(*rk), std::move(*rv));
    }
    if (merges.empty()) return NodePtr(std::move(copy));

    std::unordered_map<std::string, bool> present;
    for (const auto& [k, v] : copy->entries) {
      if (auto id = key_id(*k)) present.emplace(id->id, true);
    }
    auto merge_one = [&](const Node& m) {
      for (const auto& [k, v] : m.entries) {
        auto id = key_id(*k);
        if (id && !present.emplace(id->id, true).second) continue;
        copy->entries.emplace_back(k, v);
      }
    };
    for (const auto& mv : merges) {
      const Node& m = deref(*mv);
      if (!m.tag.empty()) return fail(YamlError::message("unexpected tagged value in merge"));
      if (m.type == Node::Type::Mapping) {
        merge_one(m);
      } else if (m.type == Node::Type::Sequence) {
        for (const auto& item : m.items) {
          const Node& im = deref(*item);
          if (im.type == Node::Type::Scalar) {
            return fail(YamlError::message("expected a mapping for merging, but found scalar"));
          }
          if (im.type == Node::Type::Sequence) {
            return fail(YamlError::message("expected a mapping for merging, but found sequence"));
          }
          merge_one(im);
        }
      } else {
        return fail(YamlError::message("expected a mapping or list of mappings for merging, but found scalar"));
      }
    }
    return NodePtr(std::move(copy));
  }

  std::unordered_map<const Node*, NodePtr> memo_;
};

}  // namespace

result<NodePtr, YamlError> resolve_merges(const NodePtr& root) {
  if (!root) return root;
  MergeResolver r;
  return r.resolve(root);
}

}  // namespace tollmark::yaml
