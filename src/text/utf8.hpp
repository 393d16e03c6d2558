#pragma once
// UTF-8 checks and lossy decoding.

#include <cstddef>
#include <string>
#include <string_view>

namespace tollmark::text {

// Length (1 to 4) of the well-formed UTF-8 sequence that `s` begins with; 0 when `s` is empty
// or begins with an ill-formed one (a stray continuation byte, an overlong form, a surrogate,
// a code point above U+10FFFF, a sequence cut short).
std::size_t utf8_sequence_length(std::string_view s) noexcept;

// True when the whole of `s` is well-formed UTF-8.
bool utf8_valid(std::string_view s) noexcept;

// `s` with each ill-formed part replaced by U+FFFD: one replacement for each maximal subpart
// (the longest start of a well-formed sequence, or a single byte when no sequence starts
// there), the rule WHATWG's decoder and most standard libraries follow.
std::string utf8_lossy(std::string_view s);

// The appending form.
void append_utf8_lossy(std::string& out, std::string_view s);

}  // namespace tollmark::text
