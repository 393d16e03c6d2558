#pragma once
// A YAML text as a tree of nodes with their positions, built from libyaml's event
// parser. Building enforces the reader's budget over the whole text, refuses a key
// that occurs twice in one mapping, and resolves aliases to the anchored node
// (shared, not copied).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"
#include "errors/result.hpp"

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

// How a scalar reads under the core typing: null, boolean, integer, float, string.
struct ScalarValue {
  enum class Kind { Null, Bool, Int, Float, String };
  Kind kind = Kind::String;
  bool boolean = false;
  bool negative = false;       // Int: sign
  std::uint64_t magnitude = 0; // Int: absolute value
  double number = 0.0;         // Float
};

// Plain scalars: empty, ~, null, Null, NULL are null; true/false in any case are
// booleans; integers (sign, decimal, 0x, 0o, 0b) and floats are numbers; any
// other scalar, and every quoted or !!str-tagged one, is a string.
ScalarValue resolve_scalar(const Node& scalar);

// The value as reading errors name it: "unit value", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);

// Reader settings.
struct Budget {
  std::uint64_t events = 1'000'000;
  std::uint64_t aliases = 50'000;
  std::uint64_t anchors = 50'000;
  std::uint64_t depth = 2'000;
  std::uint64_t documents = 1'024;
  std::uint64_t nodes = 250'000;
  std::uint64_t scalar_bytes = 67'108'864;
  std::uint64_t ratio_min_aliases = 100;
  std::uint64_t ratio_factor = 10;
  std::uint64_t value_nesting = 128;
  std::uint64_t expansion_factor = 100;  // alias expansions per event of the document
};

struct Stream {
  std::size_t documents = 0;
  NodePtr root;                   // the first document's root (null when none)
  std::uint64_t root_events = 0;  // events of the first document
};

// Parses the whole text. Syntax errors and budget breaches come first (over the
// whole text); then an undefined alias, nesting beyond value_nesting (written
// out or built through aliases), or a key repeated in one mapping, whichever
// comes first in the first document; then more alias expansions in the first
// document than expansion_factor times its events.
result<Stream, YamlError> parse_stream(std::string_view text, const Budget& budget = {});

// Resolves the "<<" merge keys of every mapping in the tree: the merged mapping's
// keys (or those of each mapping of a merged sequence, earlier ones first) are
// added where the mapping does not already hold them. Shared nodes are resolved
// once; aliases stay aliases of the resolved node.
result<NodePtr, YamlError> resolve_merges(const NodePtr& root);

}  // namespace tollmark::yaml
