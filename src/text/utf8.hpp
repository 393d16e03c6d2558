#pragma once
// UTF-8 checks and lossy decoding.

#include <cstddef>
#include <string>
#include <string_view>

namespace tollmark::text {

// Length (1 to 4) of the well-formed UTF-8 sequence that `s` begins with; 0 when `s` is empty
// or begins with an ill-formed one (a stray continuation byte, an overlong form, a surrogate,
// a code point above U+10FFFF, a sequence cut short).
constexpr std::size_t utf8_sequence_length(std::string_view s) noexcept;

// True when the whole of `s` is well-formed UTF-8.
bool utf8_valid(std::string_view s) noexcept;

// `s` with each ill-formed part replaced by U+FFFD: one replacement for each maximal subpart
// (the longest start of a well-formed sequence, or a single byte when no sequence starts
// there), the rule WHATWG's decoder and most standard libraries follow.
std::string utf8_lossy(std::string_view s);

// The appending form.
void append_utf8_lossy(std::string& out, std::string_view s);

namespace detail {

// For the lead byte `c`: the sequence length and the allowed range of the second byte; length 0
// when `c` cannot begin a sequence.
struct Utf8Lead {
  std::size_t length;
  unsigned char lo;
  unsigned char hi;
};

constexpr Utf8Lead utf8_lead(unsigned char c) noexcept {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace detail

// Inline: the JSON reader checks every non-ASCII sequence of its strings with it.
constexpr std::size_t utf8_sequence_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const detail::Utf8Lead lead = detail::utf8_lead(static_cast<unsigned char>(s[0]));
  if (lead.length == 0 || lead.length > s.size()) return 0;
  for (std::size_t i = 1; i < lead.length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lead.lo : 0x80) || b > (i == 1 ? lead.hi : 0xBF)) return 0;
  }
  return lead.length;
}

}  // namespace tollmark::text
