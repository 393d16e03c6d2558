/*
 * Takes the shortest digits from std::to_chars and places the decimal point itself.
 * shortest_digits separates digits from exponent, and append_float picks one of four layouts by
 * comparing that exponent with the caller's bounds. The public functions differ in those bounds
 * and in whether they handle non-finite values first.
 */
#include "text/float.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace tollmark::text {

namespace {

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
  // For 1234.5 the buffer holds "1.2345e+03", which gives the digits 12345, exp 3 and kk 4.
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  // std::from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exp);
  kk = exp + 1;
  return n;
}

template <class F>
void append_float(std::string& out, F f, int max_kk, int min_kk) {
  if (std::signbit(f)) out += '-';
  // Zero has no 0.DIGITS form with a non-zero first digit, so it is written here, after its sign.
  if (f == 0) {
    out += "0.0";
    return;
  }
  char d[32];
  int kk = 0;
  const int len = shortest_digits(f, d, kk);
  // The zeros missing before the point: 100 has the digit 1 and kk 3, so k is 2. A negative k
  // means some digits are fractional.
  const int k = kk - len;
  if (k >= 0 && kk <= max_kk) {
    out.append(d, len);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    // 12.5 has the digits 125 and kk 2, so the point goes after "12".
    out.append(d, kk);
    out += '.';
    out.append(d + kk, len - kk);
  } else if (kk > min_kk && kk <= 0) {
    // 0.05 has the digit 5 and kk -1, so one zero follows the point.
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
    // One digit stands before the point here, not zero, so the exponent is one less than kk:
    // 1.5e-7 has kk -6.
    auto r = std::to_chars(e, e + sizeof e, kk - 1);
    out.append(e, r.ptr);
  }
}

}  // namespace

void append_finite_float(std::string& out, double d, int max_kk, int min_kk) { append_float(out, d, max_kk, min_kk); }
void append_finite_float(std::string& out, float f, int max_kk, int min_kk) { append_float(out, f, max_kk, min_kk); }

void append_plain_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    // With the widest int bounds the exponent layout is never chosen.
    append_float(out, d, std::numeric_limits<int>::max(), std::numeric_limits<int>::min());
  }
}

std::string plain_float(double d) {
  std::string out;
  append_plain_float(out, d);
  return out;
}

}  // namespace tollmark::text
