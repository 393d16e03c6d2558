#pragma once
// Full Unicode lower-casing of UTF-8 text (root locale: final sigma, one-to-many
// mappings such as U+0130, the Kelvin sign to k), with a fast path for ASCII.

#include <string>
#include <string_view>

namespace tollmark {

// A lower-cased copy of `text`. Ill-formed UTF-8 bytes are copied unchanged.
std::string lowercase_text(std::string_view text);

// Appends the lower-cased form of `text` to `out`.
void append_lowercase(std::string& out, std::string_view text);

}  // namespace tollmark
