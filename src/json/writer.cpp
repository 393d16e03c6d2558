#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollmark::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shortest round-trip digits of a finite, non-zero float: the digits and the decimal exponent
// kk of the value 0.DIGITS * 10^kk.
template <class F>
int shortest_digits(F f, char* digits, int& kk) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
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

// Decimal notation for kk in (min_kk, max_kk], exponent notation elsewhere.
template <class F>
void write_float(std::string& out, F f, int max_kk, int min_kk) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  if (std::signbit(f)) out += '-';
  if (f == 0) {
    out += "0.0";
    return;
  }
  char d[32];
  int kk = 0;
  const int len = shortest_digits(f, d, kk);
  const int k = kk - len;
  if (k >= 0 && kk <= max_kk) {
    out.append(d, len);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    out.append(d, kk);
    out += '.';
    out.append(d + kk, len - kk);
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d, len);
  } else {
    out += d[0];
    if (len > 1) {
      out += '.';
      out.append(d + 1, len - 1);
    }
    out += 'e';
    char e[8];
    auto r = std::to_chars(e, e + sizeof e, kk - 1);
    out.append(e, r.ptr);
  }
}

void write_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // start of bytes not yet copied
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctrl = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                             _mm_cmpeq_epi8(_mm_min_epu8(v, ctrl), v));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (mask == 0) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(mask);
    out.append(run, p);
    write_escape(out, static_cast<unsigned char>(*p));
    run = ++p;
  }
#endif
  for (; p < end; ++p) {
    if (needs_escape(static_cast<unsigned char>(*p))) {
      out.append(run, p);
      write_escape(out, static_cast<unsigned char>(*p));
      run = p + 1;
    }
  }
  out.append(run, end);
  out += '"';
}

void write_f64(std::string& out, double d) { write_float(out, d, 16, -5); }
void write_f32(std::string& out, float f) { write_float(out, f, 13, -6); }

void write_u64(std::string& out, std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_to(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Unsigned: write_u64(out, v.as_u64()); return;
    case Value::Kind::Signed: write_i64(out, v.as_i64()); return;
    case Value::Kind::Float: write_f64(out, v.as_double()); return;
    case Value::Kind::String: write_string(out, v.as_string()); return;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_to(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, val] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write_to(out, val);
      }
      out += '}';
      return;
    }
  }
}

std::string write(const Value& v) {
  std::string out;
  write_to(out, v);
  return out;
}

}  // namespace tollmark::json
