#pragma once
// Texts in double quotes: the debug form shown in error texts, and JSON string literals.

#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollmark::text {

// Text in double quotes, escaped the way debug forms show it: `"` and `\` get a backslash;
// line feed, carriage return and tab become \n, \r and \t; any other control character (C0,
// DEL, C1) becomes \u{hex} in lower-case digits without leading zeros. Everything else,
// non-ASCII and bytes that are not UTF-8 included, is copied as it is.
std::string debug_quote(std::string_view s);
void append_debug_quoted(std::string& out, std::string_view s);

// The first byte from p on that is '"', '\\' or a control character below 0x20, or, with
// `StopAtNonAscii`, a byte from 0x80 up; `end` when there is none. A JSON reader stops at
// non-ASCII bytes to check their UTF-8; a writer copies them as they are.
template <bool StopAtNonAscii>
inline const char* find_json_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i low;
    if constexpr (StopAtNonAscii) {
      // Signed compare: bytes below 0x20 and bytes from 0x80 up.
      low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    } else {
      low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    }
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), low);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (StopAtNonAscii && c >= 0x80)) return p;
  }
  return end;
}

// The escape of one byte that find_json_special<false> stops at: \" \\ \b \t \n \f \r, else
// \u00 and two lower-case hex digits.
inline void append_json_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      constexpr char hex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, 6);
    }
  }
}

// Text as a JSON string literal, quotes included: the double quote, the backslash and the
// control characters below 0x20 escaped; every other byte (non-ASCII, the solidus and 0x7F
// included) copied as it is.
inline void append_json_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    const char* special = find_json_special<false>(p, end);
    out.append(p, special);
    if (special == end) break;
    append_json_escape(out, static_cast<unsigned char>(*special));
    p = special + 1;
  }
  out += '"';
}

std::string json_quote(std::string_view s);

}  // namespace tollmark::text
