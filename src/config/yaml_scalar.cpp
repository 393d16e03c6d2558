/*
 * Turns the text of a YAML scalar into a typed value and builds two things from that result: the
 * wording used in error messages and the identity string used to spot repeated mapping keys.
 * resolve_scalar tries null, boolean, integer and float in that order and falls back to string;
 * describe and key_id both go through it, so messages and key comparison agree on types. Aliases
 * are followed first, so an alias counts as the node it points to. For collection keys, key_id and
 * encode_key call each other: the first starts the walk, the second asks it for the id of each
 * scalar found.
 */
#include "config/yaml_scalar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "text/ascii.hpp"
#include "text/float.hpp"
#include "text/quote.hpp"

namespace tollmark::yaml {

namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

using text::iequals_ascii;

// Digits of the given base, at least one; the value, or nothing on overflow or a
// foreign character.
std::optional<std::uint64_t> parse_digits(std::string_view s, int base, bool& overflow) {
  // Once set, the flag stays set for the rest of the scan, because a later, smaller digit could
  // fit the stalled v again and yield a wrong number.
  overflow = false;
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 with v =
    // 1844674407370955161, a digit 5 gives a limit of 1844674407370955161 and fits exactly, while
    // a digit 6 lowers the limit to 1844674407370955160 and overflows.
    if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      overflow = true;
    } else {
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  if (overflow) return std::nullopt;
  return v;
}

// The whole text must match. Digits on both sides of the point are counted together, so "1." and
// ".5" pass while "." and "1e" fail. Digits alone pass too, which is why resolve_scalar tries
// integers first.
bool is_float_syntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view r = s.substr(i);
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  // i is still 0 only when there was no sign, so "-.inf" is a float but "-.nan" stays a string.
  if (i == 0 && (r == ".nan" || r == ".NaN" || r == ".NAN")) return true;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++digits; }
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') { ++i; ++exp; }
    if (exp == 0) return false;
  }
  return i == s.size();
}

// Expects text that is_float_syntax accepted; an invalid-argument result of from_chars is not
// examined. The sign is cut off here and applied at the end because from_chars rejects a leading
// "+".
double parse_float(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  std::string_view r = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? s.substr(1) : s;
  if (iequals_ascii(r, ".inf")) return neg ? -HUGE_VAL : HUGE_VAL;
  if (iequals_ascii(r, ".nan")) return std::numeric_limits<double>::quiet_NaN();
  double v = 0.0;
  std::string tmp(r);
  if (!tmp.empty() && tmp[0] == '.') tmp.insert(tmp.begin(), '0');
  auto res = std::from_chars(tmp.data(), tmp.data() + tmp.size(), v);
  if (res.ec == std::errc::result_out_of_range) v = HUGE_VAL;  // only overflow matters here
  return neg ? -v : v;
}

}  // namespace

// Other tags do not influence typing here: a plain 5 tagged "!x" still resolves as an integer.
bool is_string_tag(std::string_view tag) { return tag == kStrTag || tag == "!"; }

bool is_null_word(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

ScalarValue resolve_scalar(const Node& n) {
  ScalarValue v;
  // Leaves the default kind, String, so a quoted "true" or "5" never reaches the tests below.
  if (!n.plain || is_string_tag(n.tag)) return v;  // String
  const std::string& s = n.text;
  if (is_null_word(s)) { v.kind = ScalarValue::Kind::Null; return v; }
  if (iequals_ascii(s, "true") || iequals_ascii(s, "false")) {
    v.kind = ScalarValue::Kind::Bool;
    v.boolean = iequals_ascii(s, "true");
    return v;
  }
  // Integer: optional sign, then decimal digits or a 0x / 0o / 0b prefix.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // The size test demands a character after the prefix, so "0x" alone ends as a string. Prefix
  // letters are lower case only, and a bare leading zero stays decimal: "010" is 10, "0o10" is 8.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  }
  bool overflow = false;
  // Decimal digits too large for 64 bits fail here and are picked up by the float test:
  // 18446744073709551616 becomes a float. Prefixed numbers have no float form, so an oversized
  // hexadecimal value ends as a string.
  if (auto mag = parse_digits(body, base, overflow)) {
    // A negative value beyond the signed 64-bit range reads as a float.
    if (!neg || *mag <= std::uint64_t{1} << 63) {
      v.kind = ScalarValue::Kind::Int;
      // Drops the sign of zero, so "-0" and "0" yield the same value and the same key id.
      v.negative = neg && *mag != 0;
      v.magnitude = *mag;
      return v;
    }
  }
  if (is_float_syntax(s)) {
    v.kind = ScalarValue::Kind::Float;
    v.number = parse_float(s);
    return v;
  }
  return v;
}

std::string describe(const Node& node) {
  const Node& n = deref(node);
  switch (n.type) {
    case Node::Type::Sequence: return "sequence";
    case Node::Type::Mapping: return "map";
    default: break;
  }
  ScalarValue v = resolve_scalar(n);
  switch (v.kind) {
    case ScalarValue::Kind::Null: return "unit value";
    case ScalarValue::Kind::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case ScalarValue::Kind::Int: return fmt::format("integer `{}{}`", v.negative ? "-" : "", v.magnitude);
    case ScalarValue::Kind::Float: return fmt::format("floating point `{}`", text::plain_float(v.number));
    case ScalarValue::Kind::String: break;
  }
  return "string " + text::debug_quote(n.text);
}

namespace {

constexpr std::size_t kMaxComparedKeyNodes = 4096;

// Appends an encoding of the node's content that two nodes share exactly when
// they are equal; false once more than `budget` nodes have been visited.
bool encode_key(const Node& node, std::string& out, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  const Node& n = deref(node);
  if (n.is_scalar()) {
    // Dereferencing is valid because key_id returns an id for any scalar. The length prefix keeps
    // neighbours apart: the sequence [a, b] becomes "[2:sa2:sb]", and brackets or colons inside a
    // text cannot be mistaken for structure.
    std::string id = key_id(n)->id;
    out += fmt::format("{}:{}", id.size(), id);
    return true;
  }
  if (n.type == Node::Type::Sequence) {
    out += '[';
    for (const auto& item : n.items) {
      if (!encode_key(*item, out, budget)) return false;
    }
    out += ']';
    return true;
  }
  out += '{';
  for (const auto& [k, v] : n.entries) {
    if (!encode_key(*k, out, budget) || !encode_key(*v, out, budget)) return false;
  }
  out += '}';
  return true;
}

}  // namespace

// The first letter of the id carries the type, so a plain 1 ("i1") and a quoted "1" ("s1") are
// different keys, whereas 0x10 and 16 both give "i16" and collide.
std::optional<KeyId> key_id(const Node& key) {
  const Node& n = deref(key);
  if (!n.is_scalar()) {
    std::string id = "c";
    std::size_t budget = kMaxComparedKeyNodes;
    // Without an id, the tree builder skips the duplicate test for this key and keeps the entry.
    if (!encode_key(n, id, budget)) return std::nullopt;
    return KeyId{std::move(id), "in YAML map"};
  }
  ScalarValue v = resolve_scalar(n);
  switch (v.kind) {
    case ScalarValue::Kind::Null: return KeyId{"n", "with null key"};
    case ScalarValue::Kind::Bool: {
      std::string b = v.boolean ? "true" : "false";
      return KeyId{"b" + b, "with key `" + b + "`"};
    }
    case ScalarValue::Kind::Int: {
      std::string num = fmt::format("{}{}", v.negative ? "-" : "", v.magnitude);
      return KeyId{"i" + num, "with key " + num};
    }
    case ScalarValue::Kind::Float: {
      std::string num = text::plain_float(v.number);
      return KeyId{"f" + num, "with key " + num};
    }
    case ScalarValue::Kind::String: break;
  }
  return KeyId{"s" + n.text, "with key " + text::debug_quote(n.text)};
}

}  // namespace tollmark::yaml
