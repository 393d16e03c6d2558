#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "json/text_scan.hpp"

namespace tollmark::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class F>
void append_float(std::string& out, F f, int max_kk, int min_kk) {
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
  const int len = detail::shortest_digits(f, d, kk);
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

}  // namespace

void write_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    const char* special = detail::find_string_special<false>(p, end);
    out.append(p, special);
    if (special == end) break;
    write_escape(out, static_cast<unsigned char>(*special));
    p = special + 1;
  }
  out += '"';
}

namespace detail {

void append_finite_float(std::string& out, double d, int max_kk, int min_kk) { append_float(out, d, max_kk, min_kk); }
void append_finite_float(std::string& out, float f, int max_kk, int min_kk) { append_float(out, f, max_kk, min_kk); }

}  // namespace detail

void write_f64(std::string& out, double d) { append_float(out, d, 16, -5); }
void write_f32(std::string& out, float f) { append_float(out, f, 13, -6); }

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
