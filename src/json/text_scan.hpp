#pragma once
// Pieces shared by the reader and the writer: finding the bytes of a string that need
// attention, and the shortest round-trip digits of a float.

#include <charconv>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollmark::json::detail {

// The first byte from p on that is '"', '\\' or a control character below 0x20, or, with
// `StopAtNonAscii`, a byte from 0x80 up; `end` when there is none. The reader stops at
// non-ASCII bytes to check their UTF-8; the writer copies them as they are.
template <bool StopAtNonAscii>
inline const char* find_string_special(const char* p, const char* end) noexcept {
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

// Shortest round-trip digits of a finite, non-zero float (read back as the same `F`): the
// digits without sign or point, their count as the result, and the decimal exponent kk of the
// value 0.DIGITS * 10^kk.
template <class F>
int shortest_digits(F f, char* digits, int& kk) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') ++p;
  int n = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  kk = exp + 1;
  return n;
}

// A finite float as its shortest digits, with ".0" after an integral value: decimal notation
// for kk in (min_kk, max_kk], exponent notation elsewhere ("1e16", "1.5e-7").
void append_finite_float(std::string& out, double d, int max_kk, int min_kk);
void append_finite_float(std::string& out, float f, int max_kk, int min_kk);

}  // namespace tollmark::json::detail
