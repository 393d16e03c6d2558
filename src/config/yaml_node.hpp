#pragma once
// One node of a YAML text's tree, with its position. Aliases stay nodes of their
// own that point at the anchored node (shared, not copied).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors/errors.hpp"

namespace tollmark::yaml {

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Type { Scalar, Sequence, Mapping, Alias };

  Type type = Type::Scalar;
  YamlMark mark;
  // Explicit tag as resolved by the parser ("tag:yaml.org,2002:str", "!x", "!"),
  // empty when the node has none.
  std::string tag;
  // Scalar: the text; plain is false for quoted, literal and folded scalars.
  std::string text;
  bool plain = true;
  std::vector<NodePtr> items;                        // Sequence
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // Mapping
  NodePtr target;                                    // Alias: the anchored node
  // Parser events this node spans (an alias counts one).
  std::uint64_t events = 1;
  // Events that reading this node replays through aliases: each alias below it
  // (or the node itself, for an alias) counts the events of the node it stands
  // for, aliases inside that node included. Saturates instead of overflowing.
  std::uint64_t expansions = 0;
  // Levels of sequences and mappings that reading this node opens, aliases
  // followed: 0 for a scalar, 1 + the deepest child for a collection, the
  // target's for an alias.
  std::uint64_t height = 0;

  bool is_scalar() const { return type == Type::Scalar; }
};

// The alias's target, or the node itself.
inline const Node& deref(const Node& n) { return n.type == Node::Type::Alias ? *n.target : n; }

}  // namespace tollmark::yaml
