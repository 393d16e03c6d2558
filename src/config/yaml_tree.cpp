#include "config/yaml_tree.hpp"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/yaml_scalar.hpp"
#include "errors/saturating.hpp"

namespace tollmark::yaml {

namespace {

using Status = result<void, YamlError>;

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

YamlError budget_breach(std::string_view kind, std::string_view counter, std::uint64_t count) {
  return YamlError::message(fmt::format("YAML budget exceeded: {} {{ {}: {} }}", kind, counter, count));
}

std::string text_of(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// The anchor name as the undefined-alias message shows it: ASCII letters, digits,
// "-" and "_" as they are, every other byte escaped.
std::string shown_anchor(std::string_view name) {
  std::string shown;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      shown.push_back(static_cast<char>(c));
    } else {
      shown += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    }
  }
  return shown;
}

// Builds the tree from the parser's events, one method per kind of event, and
// keeps the budget's counters over the whole stream. A budget breach ends the
// build at once; the first error of the first document's values waits until the
// whole text has been parsed, since syntax errors and breaches come first.
class TreeBuilder {
 public:
  explicit TreeBuilder(const Budget& budget) : budget_(budget) {}

  Status take(const yaml_event_t& e) {
    if (++events_ > budget_.events) return fail(budget_breach("Events", "events", events_));
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT: return document_start();
      case YAML_DOCUMENT_END_EVENT: return document_end();
      case YAML_ALIAS_EVENT: return alias(e);
      case YAML_SCALAR_EVENT: return scalar(e);
      case YAML_SEQUENCE_START_EVENT:
        return collection_start(e, Node::Type::Sequence, e.data.sequence_start.anchor, e.data.sequence_start.tag);
      case YAML_MAPPING_START_EVENT:
        return collection_start(e, Node::Type::Mapping, e.data.mapping_start.anchor, e.data.mapping_start.tag);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: return collection_end();
      case YAML_STREAM_START_EVENT:
      case YAML_STREAM_END_EVENT:
      case YAML_NO_EVENT: break;
    }
    return {};
  }

  // After the stream's end event.
  result<Stream, YamlError> finish() {
    if (stream_.documents > 1) {
      return fail(YamlError::message("deserializing from YAML containing more than one document is not supported"));
    }
    if (pending_) return fail(std::move(*pending_));
    const NodePtr& root = stream_.root;
    if (root && root->expansions > budget_.expansion_factor * std::max<std::uint64_t>(stream_.root_events, 1)) {
      return fail(YamlError::message("repetition limit exceeded"));
    }
    return std::move(stream_);
  }

 private:
  Status document_start() {
    if (++stream_.documents > budget_.documents) {
      return fail(budget_breach("Documents", "documents", stream_.documents));
    }
    in_first_ = stream_.documents == 1;
    anchored_.clear();
    document_first_event_ = events_;
    return {};
  }

  Status document_end() {
    if (in_first_) stream_.root_events = events_ - document_first_event_ + 1;
    if (aliases_ >= budget_.ratio_min_aliases && aliases_ > budget_.ratio_factor * anchors_) {
      return fail(YamlError::message(
          fmt::format("YAML budget exceeded: AliasAnchorRatio {{ aliases: {}, anchors: {} }}", aliases_, anchors_)));
    }
    in_first_ = false;
    return {};
  }

  Status alias(const yaml_event_t& e) {
    if (++aliases_ > budget_.aliases) return fail(budget_breach("Aliases", "aliases", aliases_));
    const std::string name = text_of(e.data.alias.anchor);
    auto node = std::make_shared<Node>();
    node->type = Node::Type::Alias;
    node->mark = to_mark(e.start_mark);
    auto it = anchored_.find(name);
    if (it == anchored_.end()) {
      note([&] {
        return YamlError::at(fmt::format("reference to non existing anchor [{}]", shown_anchor(name)), node->mark,
                             current_path());
      });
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
      if (stack_.size() + node->height > budget_.value_nesting) {
        note([&] {
          return nesting_breach(*node, stack_.size() + 1, budget_.value_nesting,
                                stack_.empty() ? std::string(".") : child_path(stack_.back()), current_path());
        });
      }
    }
    attach(std::move(node));
    return {};
  }

  Status scalar(const yaml_event_t& e) {
    if (auto st = count_node(); !st) return st;
    scalar_bytes_ += e.data.scalar.length;
    if (scalar_bytes_ > budget_.scalar_bytes) {
      return fail(budget_breach("ScalarBytes", "total_scalar_bytes", scalar_bytes_));
    }
    std::string anchor = text_of(e.data.scalar.anchor);
    if (auto st = count_anchor(anchor); !st) return st;
    auto node = std::make_shared<Node>();
    node->type = Node::Type::Scalar;
    node->mark = to_mark(e.start_mark);
    node->tag = text_of(e.data.scalar.tag);
    node->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    node->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    register_anchor(anchor, node);
    attach(std::move(node));
    return {};
  }

  Status collection_start(const yaml_event_t& e, Node::Type type, const yaml_char_t* anchor_name,
                          const yaml_char_t* tag) {
    if (auto st = count_node(); !st) return st;
    if (++depth_ > budget_.depth) return fail(budget_breach("Depth", "depth", depth_));
    std::string anchor = text_of(anchor_name);
    if (auto st = count_anchor(anchor); !st) return st;
    Frame f;
    f.node = std::make_shared<Node>();
    f.node->type = type;
    f.node->mark = to_mark(e.start_mark);
    f.node->tag = text_of(tag);
    f.node->height = 1;
    f.path = stack_.empty() ? std::string(".") : child_path(stack_.back());
    f.anchor = std::move(anchor);
    f.first_event = events_;
    if (depth_ > budget_.value_nesting) {
      note([&] { return YamlError::at("recursion limit exceeded", f.node->mark, current_path()); });
    }
    stack_.push_back(std::move(f));
    return {};
  }

  Status collection_end() {
    if (stack_.empty()) return fail(YamlError::message("YAML budget exceeded: SequenceUnbalanced"));
    --depth_;
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    f.node->events = events_ - f.first_event + 1;
    NodePtr done = std::move(f.node);
    register_anchor(f.anchor, done);
    attach(std::move(done));
    return {};
  }

  Status count_node() {
    if (++nodes_ > budget_.nodes) return fail(budget_breach("Nodes", "nodes", nodes_));
    return {};
  }

  Status count_anchor(const std::string& name) {
    if (!name.empty() && ++anchors_ > budget_.anchors) return fail(budget_breach("Anchors", "anchors", anchors_));
    return {};
  }

  void register_anchor(const std::string& name, const NodePtr& node) {
    if (!name.empty()) anchored_[name] = node;
  }

  // Keeps the first value error of the first document; `make` builds it only then.
  template <class Make>
  void note(Make make) {
    if (in_first_ && !pending_) pending_ = make();
  }

  std::string current_path() const { return stack_.empty() ? std::string(".") : stack_.back().path; }

  // Attaches a finished node to the open collection (or makes it the root), and
  // refuses a mapping key seen before in the same mapping.
  void attach(NodePtr node) {
    if (stack_.empty()) {
      if (in_first_) stream_.root = std::move(node);
      return;
    }
    Frame& f = stack_.back();
    f.node->expansions = saturating_add(f.node->expansions, node->expansions);
    f.node->height = std::max(f.node->height, node->height + 1);
    if (f.node->type == Node::Type::Sequence) {
      f.node->items.push_back(std::move(node));
      return;
    }
    if (!f.pending_key) {
      if (auto id = key_id(*node)) {
        auto [it, fresh] = f.keys.emplace(id->id, node->mark);
        if (!fresh) {
          note([&] {
            return YamlError::at(fmt::format("duplicate entry {} (first defined at line {} column {})",
                                             id->description, it->second.line, it->second.column),
                                 node->mark, f.path);
          });
        }
      }
      f.pending_key = std::move(node);
      return;
    }
    f.node->entries.emplace_back(std::move(f.pending_key), std::move(node));
    f.pending_key.reset();
  }

  const Budget& budget_;
  Stream stream_;
  std::uint64_t events_ = 0, aliases_ = 0, anchors_ = 0, nodes_ = 0, scalar_bytes_ = 0, depth_ = 0;
  std::uint64_t document_first_event_ = 0;
  bool in_first_ = false;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, NodePtr> anchored_;  // the current document's anchors
  std::optional<YamlError> pending_;                  // first value error of the first document
};

}  // namespace

result<Stream, YamlError> parse_stream(std::string_view text, const Budget& budget) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  TreeBuilder builder(budget);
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
    if (auto st = builder.take(ev.e); !st) return fail(std::move(st).error());
    if (ev.e.type == YAML_STREAM_END_EVENT) return builder.finish();
  }
}

}  // namespace tollmark::yaml
