/*
 * Appends a value as compact JSON text to a string the caller owns, without clearing what it
 * already holds. write_to() picks the form by kind and calls itself for array items and object
 * members, one stack frame per nesting level, while write() starts it on an empty string. Members
 * come out in their stored order.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "text/float.hpp"
#include "text/quote.hpp"

namespace tollmark::json {

namespace {

template <class F>
void append_float(std::string& out, F f, int max_kk, int min_kk) {
  // JSON has no notation for NaN or infinity, so they become null and do not read back as numbers.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  text::append_finite_float(out, f, max_kk, min_kk);
}

}  // namespace

void write_string(std::string& out, std::string_view text) { text::append_json_quoted(out, text); }

void write_f64(std::string& out, double d) { append_float(out, d, 16, -5); }
void write_f32(std::string& out, float f) { append_float(out, f, 13, -6); }

void write_u64(std::string& out, std::uint64_t u) {
  // Both 64-bit integer types need at most 20 characters, sign included, so the conversion cannot
  // run out of room.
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
        // The comma goes before every item but the first, so an empty array gives [] and nothing
        // trails.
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
