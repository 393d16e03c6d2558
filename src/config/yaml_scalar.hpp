#pragma once
// How scalars read under the core typing (null, boolean, integer, float,
// string), how reading errors name a value, and a key's identity for the
// duplicate-key test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/yaml_node.hpp"

namespace tollmark::yaml {

// The tags that make a scalar a string whatever it holds: "!!str" and the
// non-specific "!".
bool is_string_tag(std::string_view tag);

// The texts a plain scalar reads as null: empty, ~, null, Null, NULL.
bool is_null_word(std::string_view text);

struct ScalarValue {
  enum class Kind { Null, Bool, Int, Float, String };
  Kind kind = Kind::String;
  bool boolean = false;
  bool negative = false;       // Int: sign
  std::uint64_t magnitude = 0; // Int: absolute value
  double number = 0.0;         // Float
};

// Plain scalars: the null words are null; true/false in any case are booleans;
// integers (sign, decimal, 0x, 0o, 0b) and floats are numbers; any other
// scalar, and every quoted or string-tagged one, is a string.
ScalarValue resolve_scalar(const Node& scalar);

// The value as reading errors name it: "unit value", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);

// A key's identity (two keys of a mapping are the same key when their ids are
// equal) and its description in the duplicate-key message. A sequence or
// mapping used as a key is compared by its content; one too large to compare
// cheaply has no identity and is never a duplicate.
struct KeyId {
  std::string id;
  std::string description;
};
std::optional<KeyId> key_id(const Node& key);

}  // namespace tollmark::yaml
