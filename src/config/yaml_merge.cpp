/*
 * Expands YAML merge keys by building a new node tree, leaving the source nodes unmodified.
 * MergeResolver::resolve looks a node up in its memo and otherwise calls build, which resolves the
 * children through resolve again. Nodes shared through aliases are therefore built once and stay
 * shared in the result. A mapping's own keys win over merged ones, and earlier merge sources win
 * over later ones.
 */
#include "config/yaml_merge.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/yaml_scalar.hpp"

namespace tollmark::yaml {

namespace {

// A key that reads as the string "<<", quoted or not.
bool is_merge_key(const Node& key) {
  // An alias to "<<" counts too, while a key with some other tag stays an ordinary entry.
  const Node& k = deref(key);
  return k.is_scalar() && k.text == "<<" &&
         (k.tag.empty() || is_string_tag(k.tag) || k.tag == "tag:yaml.org,2002:merge");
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
        // Scalars resolve to the same pointer, so an alias to one is reused; an alias to a rebuilt
        // collection needs a copy with the new target.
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
      // Resolved before the key is tested, so a merge source that has merge keys of its own is
      // already flattened when collected.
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
        // With own entry a: 1 and sources {a: 2, b: 3} then {b: 4, c: 5}, the result is a: 1, b:
        // 3, c: 5. Keys for which key_id gives nothing cannot be compared and are always appended.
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

  // Keyed by source node address, which stays unique while the caller's root keeps the tree alive;
  // failures are not stored.
  std::unordered_map<const Node*, NodePtr> memo_;
};

}  // namespace

result<NodePtr, YamlError> resolve_merges(const NodePtr& root) {
  // A null root means there is no document; it passes through and is later mapped to the defaults.
  if (!root) return root;
  MergeResolver r;
  return r.resolve(root);
}

}  // namespace tollmark::yaml
