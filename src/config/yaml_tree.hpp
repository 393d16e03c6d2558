#pragma once
// A YAML text as a tree of nodes with their positions, built from libyaml's event
// parser. Building enforces the reader's budget over the whole text, refuses a key
// that occurs twice in one mapping, and resolves aliases to the anchored node
// (shared, not copied). Scalar typing is in yaml_scalar.hpp, merge keys in
// yaml_merge.hpp.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/yaml_node.hpp"
#include "errors/errors.hpp"
#include "errors/result.hpp"

namespace tollmark::yaml {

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

}  // namespace tollmark::yaml
