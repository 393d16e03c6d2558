#include "routing/lowercase.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "text/ascii.hpp"

namespace tollmark {
namespace {

// The text is lower-cased in segments of about this many bytes. A segment ends
// just before a byte of 0x00 to 0x20 (controls and the blank): such a byte is
// neither a cased letter nor case-ignorable, so no case mapping looks across it
// (the final-sigma rule is the only context rule of the root locale), and each
// segment can be lower-cased on its own with the same result as the whole text.
constexpr std::size_t kSegment = 4096;

// Lower-cases `out[from..]` in place as ASCII; returns false, leaving those
// bytes unspecified, when a byte from 0x80 up is there.
bool lower_ascii_in_place(std::string& out, std::size_t from) {
  unsigned char seen = 0;
  auto* p = reinterpret_cast<unsigned char*>(out.data()) + from;
  const std::size_t n = out.size() - from;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    seen |= c;
    p[i] = static_cast<unsigned char>(text::to_lower_ascii(static_cast<char>(c)));
  }
  return (seen & 0x80u) == 0;
}

void lower_unicode(std::string_view segment, std::string& out) {
  if (segment.size() > static_cast<std::size_t>(INT32_MAX)) {
    // Far beyond any request body the server admits; fold ASCII only.
    const std::size_t before = out.size();
    out.append(segment);
    lower_ascii_in_place(out, before);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  const std::size_t before = out.size();
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(segment.data(), static_cast<int32_t>(segment.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) {
    // Not expected for any input; keep the text usable with ASCII folding.
    out.resize(before);
    out.append(segment);
    lower_ascii_in_place(out, before);
  }
}

bool is_separator(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }
bool is_high(char c) noexcept { return static_cast<unsigned char>(c) >= 0x80; }

// A segment that holds bytes from 0x80 up: words (runs between separators) of
// ASCII only are folded by table; each run of neighbouring words that hold
// other bytes goes through ICU as one piece.
void lower_mixed(std::string_view s, std::string& out) {
  const std::size_t n = s.size();
  auto word_end = [&](std::size_t i) {
    while (i < n && !is_separator(s[i])) ++i;
    return i;
  };
  auto skip_separators = [&](std::size_t i) {
    while (i < n && is_separator(s[i])) ++i;
    return i;
  };
  std::size_t pos = 0;
  while (pos < n) {
    std::size_t hi = pos;
    while (hi < n && !is_high(s[hi])) ++hi;
    std::size_t start = hi;  // start of the word holding s[hi]
    while (hi < n && start > pos && !is_separator(s[start - 1])) --start;
    const std::size_t from = out.size();
    out.append(s.substr(pos, start - pos));
    lower_ascii_in_place(out, from);
    if (hi == n) return;

    std::size_t end = word_end(hi);
    for (;;) {
      const std::size_t next = skip_separators(end);
      const std::size_t next_end = word_end(next);
      if (std::none_of(s.begin() + static_cast<std::ptrdiff_t>(next), s.begin() + static_cast<std::ptrdiff_t>(next_end),
                       is_high))
        break;
      end = next_end;
    }
    lower_unicode(s.substr(start, end - start), out);
    pos = end;
  }
}

}  // namespace

std::string lowercase_text(std::string_view text) {
  std::string out;
  append_lowercase(out, text);
  return out;
}

void append_lowercase(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos + std::min(kSegment, text.size() - pos);
    while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x20) ++end;
    const std::string_view segment = text.substr(pos, end - pos);
    const std::size_t from = out.size();
    out.append(segment);
    if (!lower_ascii_in_place(out, from)) {
      out.resize(from);
      lower_mixed(segment, out);
    }
    pos = end;
  }
}

}  // namespace tollmark
