/*
 * Wraps text in double quotes in two styles. The debug form walks the input one UTF-8 sequence at
 * a time, because C1 controls take two bytes and can't be recognised from one, while the JSON form
 * leaves its work to append_json_quoted.
 */
#include "text/quote.hpp"

#include "text/utf8.hpp"

namespace tollmark::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// "\u{hex}" for a control character below 0x100.
void append_brace_escape(std::string& out, unsigned char c) {
  out += "\\u{";
  if (c >= 16) out += kHex[c >> 4];
  out += kHex[c & 15];
  out += '}';
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // Each `continue` here resumes the enclosing while loop, skipping the tests below.
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_brace_escape(out, c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) {  // not UTF-8: the byte as it is
      // Advancing by a single byte lets a valid sequence right after it still be recognised.
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // In range, since a valid sequence starting at 0x80 or above has at least two bytes.
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xC2 && second <= 0x9F) {
      append_brace_escape(out, second);  // C1: U+0080 to U+009F
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string debug_quote(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

std::string json_quote(std::string_view s) {
  std::string out;
  append_json_quoted(out, s);
  return out;
}

}  // namespace tollmark::text
