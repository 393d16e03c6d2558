#pragma once
// Merge keys ("<<") of a YAML tree.

#include "config/yaml_node.hpp"
#include "errors/errors.hpp"
#include "errors/result.hpp"

namespace tollmark::yaml {

// Resolves the "<<" merge keys of every mapping in the tree: the merged mapping's
// keys (or those of each mapping of a merged sequence, earlier ones first) are
// added where the mapping does not already hold them. Shared nodes are resolved
// once; aliases stay aliases of the resolved node.
result<NodePtr, YamlError> resolve_merges(const NodePtr& root);

}  // namespace tollmark::yaml
