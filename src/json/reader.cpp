/*
 * Turns JSON text into Value trees, or into a refusal with message, line, column and path. parse()
 * drives a Cursor, whose read_value_impl() peeks at one byte, picks the reader for that kind of
 * value and recurses through each_element() and each_member(), which bound the depth. A failing
 * call records the error once and returns false; its callers return false in turn and add their
 * path segments, which take_error() puts in order. Items and members of containers still being
 * read share two stacks in the cursor, so a cursor that has failed is good only for take_error().
 */
#include "json/reader.hpp"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "json/cursor.hpp"
#include "text/float.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace tollmark::json {

namespace {


inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The value of one hex digit in either case, or -1; hex4 in read_string_slow() relies on the
// negative value to spot a bad digit.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes: 0xE9 becomes C3 A9. The caller has already refused
// lone surrogates and joined pairs, so `cp` is at most 0x10FFFF and never a surrogate.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: break;
  }
  return "floating point `" + text::plain_float(n.d) + "`";
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  text::append_debug_quoted(out, s);
  return out;
}

std::string ReadError::detail() const {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

// ---- Cursor: refusals

void Cursor::set_error(ReadErrorClass cls, std::string message, std::size_t index) {
  // The first refusal wins: a caller that fails again while unwinding cannot replace the message
  // or the position.
  if (failed_) return;
  failed_ = true;
  error_.category = cls;
  error_.message = std::move(message);
  // Line and column are worked out only on failure, by rescanning the text, so successful reads
  // pay nothing for them. `index` counts the bytes up to and including the one at fault, which
  // makes the column 1-based and counted in bytes, not characters.
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index; ++i) {
    if (begin_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_.line = line;
  error_.column = index - line_start;
}

bool Cursor::fail_peek(ReadErrorClass cls, std::string_view message) {
  const auto consumed = static_cast<std::size_t>(p_ - begin_);
  const auto size = static_cast<std::size_t>(end_ - begin_);
  // The byte at p_ is not consumed yet, so one is added to point at it, capped at the text's size
  // when p_ is at the end. In `[1 2]` the cursor stands at offset 3, on the 2, and the column is
  // 4.
  set_error(cls, std::string(message), consumed + 1 < size ? consumed + 1 : size);
  return false;
}

bool Cursor::fail_here(ReadErrorClass cls, std::string message) {
  // The number of bytes consumed is also the 1-based column of the last one, so callers step past
  // an offending byte before they call this.
  set_error(cls, std::move(message), static_cast<std::size_t>(p_ - begin_));
  return false;
}

bool Cursor::invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      // Scalars are read in full before they are refused, so the position falls on their last
      // byte, and a malformed one is reported as malformed rather than as a wrong type.
      if (!read_keyword(c)) return false;
      found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      std::string_view s;
      if (!read_string_view(s, scratch_)) return false;
      found = describe_string(s);
      break;
    }
    // The bracket stays unconsumed, so the position reported is that of the byte before it.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case -1: return fail_peek(ReadErrorClass::Malformed, "EOF while parsing a value");
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        if (!read_number(n)) return false;
        found = describe_number(n);
        break;
      }
      return fail_peek(ReadErrorClass::Malformed, "expected value");
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return mismatch(std::move(message));
}

void Cursor::note_key(std::string_view key) { path_rev_.push_back({std::string(key), 0, false}); }
void Cursor::note_index(std::size_t index) { path_rev_.push_back({std::string(), index, true}); }

ReadError Cursor::take_error() {
  std::string path;
  // Segments were noted innermost first, hence the walk from the back. Index 2 noted before key
  // "items" gives "items[2]"; a key noted before index 0 gives "[0].key". The first segment gets
  // no dot.
  for (auto it = path_rev_.rbegin(); it != path_rev_.rend(); ++it) {
    if (it->is_index) {
      path += '[';
      path += std::to_string(it->index);
      path += ']';
    } else {
      if (it != path_rev_.rbegin()) path += '.';
      path += it->key;
    }
  }
  error_.path = std::move(path);
  // Moves the error out, so this is to be called once per cursor.
  return std::move(error_);
}

bool Cursor::end_array() {
  int c = peek();
  if (c == ']') {
    bump();
    return true;
  }
  if (c == ',') {
    bump();
    // Peeking again skips whitespace after the comma, so the refusal points at the next real byte.
    c = peek();
    return fail_peek(ReadErrorClass::Malformed, c == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_peek(ReadErrorClass::Malformed, c < 0 ? "EOF while parsing a list" : "trailing characters");
}

// ---- Cursor: scalars

bool Cursor::read_literal(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) return fail_here(ReadErrorClass::Malformed, "EOF while parsing a value");
    // The byte is consumed before it is compared, so a mismatch is reported at the wrong byte
    // itself: "nulx" fails at column 4.
    if (*p_++ != expected) return fail_here(ReadErrorClass::Malformed, "expected ident");
  }
  return true;
}

bool Cursor::read_string_slow(std::string_view& out, std::string& scratch, const char* start) {
  // `start` is the first byte of the string's content; p_ is at or before the first byte that
  // needs attention. Until an escape turns up the string is still a view into the text.
  bool copying = false;
  // Ill-formed UTF-8 is only remembered here and refused at the closing quote, so another fault
  // further on in the same string is reported in its place.
  bool bad_utf8 = false;
  const char* run = start;  // bytes not yet copied into scratch
  for (;;) {
    for (;;) {
      p_ = text::find_json_special<true>(p_, end_);
      // Bytes of 0x80 and above stop the search just to be checked as UTF-8; whole sequences are
      // stepped over and the search goes on. Only a quote, a backslash, a control character or the
      // end of the text leaves this loop.
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x80) break;
      std::size_t n = text::utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
      if (n == 0) {
        bad_utf8 = true;
        n = 1;
      }
      p_ += n;
    }
    if (p_ == end_) return fail_here(ReadErrorClass::Malformed, "EOF while parsing a string");
    const char c = *p_;
    if (c == '"') {
      if (copying) {
        scratch.append(run, p_);
        // The view points into `scratch` and lasts until that string changes. read_string() passes
        // its own output as `scratch`, so the decoded text is then already in place.
        out = scratch;
      } else {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      }
      ++p_;
      if (bad_utf8) return fail_here(ReadErrorClass::Malformed, "invalid unicode code point");
      return true;
    }
    if (c != '\\') {
      ++p_;
      return fail_here(ReadErrorClass::Malformed, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (!copying) {
      copying = true;
      // Cleared only at the first escape: a string without escapes leaves `scratch` untouched.
      scratch.clear();
      // The decoded text is no longer than the raw text up to the closing quote.
      const char* q = p_;
      // Looks ahead for the closing quote to size the buffer in one go. The search can start at
      // the backslash because no quote came before it; without a closing quote the end of the text
      // is used.
      for (;;) {
        q = static_cast<const char*>(std::memchr(q + 1, '"', static_cast<std::size_t>(end_ - q - 1)));
        if (q == nullptr) {
          q = end_;
          break;
        }
        const char* b = q;
        while (b > p_ && b[-1] == '\\') --b;
        // An even number of backslashes before a quote means they escape one another and the quote
        // is real. In `a\"b"` the first quote has one backslash before it and is passed over; the
        // second has none and ends the string.
        if ((q - b) % 2 == 0) break;
      }
      scratch.reserve(static_cast<std::size_t>(q - start));
    }
    scratch.append(run, p_);
    ++p_;  // the backslash
    if (p_ == end_) return fail_here(ReadErrorClass::Malformed, "EOF while parsing a string");
    const char e = *p_++;
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& v) {
          // Fewer than four bytes left counts as the end of the text, even if one of them is not a
          // hex digit.
          if (end_ - p_ < 4) {
            p_ = end_;
            return fail_here(ReadErrorClass::Malformed, "EOF while parsing a string");
          }
          int a = hex_value(p_[0]), b = hex_value(p_[1]), c2 = hex_value(p_[2]), d = hex_value(p_[3]);
          p_ += 4;
          // A single -1 sets the sign bit of the combined value, so one test covers all four
          // digits.
          if ((a | b | c2 | d) < 0) return fail_here(ReadErrorClass::Malformed, "invalid escape");
          v = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c2 << 4) | d);
          return true;
        };
        std::uint32_t n1 = 0;
        if (!hex4(n1)) return false;
        // A low surrogate is only valid as the second half of a pair, which is read below, so one
        // that comes first is refused.
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
          return fail_here(ReadErrorClass::Malformed, "lone leading surrogate in hex escape");
        }
        if (n1 >= 0xD800 && n1 <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (p_ == end_) return fail_here(ReadErrorClass::Malformed, "EOF while parsing a string");
            if (*p_++ != want) return fail_here(ReadErrorClass::Malformed, "unexpected end of hex escape");
          }
          std::uint32_t n2 = 0;
          if (!hex4(n2)) return false;
          if (n2 < 0xDC00 || n2 > 0xDFFF) {
            return fail_here(ReadErrorClass::Malformed, "lone leading surrogate in hex escape");
          }
          // Each half carries ten bits, and the pair counts from 0x10000: D83D DE00 gives (0x3D <<
          // 10 | 0x200) + 0x10000 = 0x1F600.
          n1 = (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        append_utf8(scratch, n1);
        break;
      }
      default: return fail_here(ReadErrorClass::Malformed, "invalid escape");
    }
    // The next run of plain bytes starts after the escape; the escape's own raw bytes are never
    // copied.
    run = p_;
  }
}

// Checks the JSON grammar by hand and notes on the way whether the number is a plain integer. With
// a null `out` it stops after the grammar, so skipped numbers are not checked for range.
bool Cursor::scan_number(Number* out) {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail_here(ReadErrorClass::Malformed, "EOF while parsing a value");
  std::uint64_t significand = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    // JSON allows no digit after a leading zero, so "01" is refused, with the position on the 1.
    if (p_ < end_ && is_digit(*p_)) return fail_peek(ReadErrorClass::Malformed, "invalid number");
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && is_digit(*p_)) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying whether the next digit still fits. After 1844674407370955161 a 5
      // gives exactly UINT64_MAX and passes, while a 6 overflows. The wrapped value is not used
      // afterwards, since the number is then converted again from its text.
      if (significand > (UINT64_MAX - digit) / 10) overflow = true;
      significand = significand * 10 + digit;
      ++p_;
    }
  } else {
    ++p_;
    return fail_here(ReadErrorClass::Malformed, "invalid number");
  }
  // An integer too large for 64 bits is read as a floating point number instead of being refused.
  bool is_float = overflow;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail_peek(ReadErrorClass::Malformed, "EOF while parsing a value");
    if (!is_digit(*p_)) return fail_peek(ReadErrorClass::Malformed, "invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_here(ReadErrorClass::Malformed, "EOF while parsing a value");
    if (!is_digit(*p_)) {
      ++p_;
      return fail_here(ReadErrorClass::Malformed, "invalid number");
    }
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (out == nullptr) return true;
  if (!is_float) {
    if (!negative) {
      out->kind = Number::Kind::Unsigned;
      out->u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
      out->kind = Number::Kind::Float;
      out->d = -static_cast<double>(significand);
    } else {
      out->kind = Number::Kind::Signed;
      // Negated while unsigned, where wrapping is well defined; negating 2^63 as a signed value
      // would overflow.
      out->i = static_cast<std::int64_t>(0 - significand);
    }
    return true;
  }
  out->kind = Number::Kind::Float;
  // Converts the original text, not `significand`, so the result is correctly rounded however many
  // digits there are.
  auto r = std::from_chars(start, p_, out->d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is refused; too small reads as zero (or the nearest subnormal).
    std::string text(start, p_);
    errno = 0;
    // from_chars reports too large and too small with the same code and leaves the value unset, so
    // strtod decides: 1e400 gives infinity and is refused, 1e-400 gives zero. It needs the
    // terminated copy, as the number in the text is not null-terminated.
    out->d = std::strtod(text.c_str(), nullptr);
    if (std::isinf(out->d)) return fail_here(ReadErrorClass::Malformed, "number out of range");
  }
  return true;
}

// ---- Cursor: whole values

bool Cursor::read_value_impl(Value& out, bool finish_objects) {
  const int c = peek();
  switch (c) {
    case 'n':
    case 't':
    case 'f':
      if (!read_keyword(c)) return false;
      out = c == 'n' ? Value() : Value(c == 't');
      return true;
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      // Everything above `base` belongs to this array, because a nested array cuts the stack back
      // to its own base before its parent pushes it. For [1,[2,3]] the inner array starts at 1,
      // takes 2 and 3 and shrinks the stack to 1; then the outer one pushes the inner as its
      // second item.
      const std::size_t base = item_stack_.size();
      const bool ok = each_element([&](std::size_t) {
        Value item;
        if (!read_value_impl(item, finish_objects)) return false;
        item_stack_.push_back(std::move(item));
        return true;
      });
      if (!ok) return false;
      Array items(std::make_move_iterator(item_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                  std::make_move_iterator(item_stack_.end()));
      item_stack_.resize(base);
      out = Value(std::move(items));
      return true;
    }
    case '{': {
      const std::size_t base = member_stack_.size();
      const bool ok = each_member([&](std::string_view key) {
        return member_value(key, [&](std::string& k) {
          Value item;
          if (!read_value_impl(item, finish_objects)) return false;
          // The key is moved only once its value has been read, since member_value() still needs
          // it for the path if the read fails.
          member_stack_.emplace_back(std::move(k), std::move(item));
          return true;
        });
      });
      if (!ok) return false;
      // Works like the array case on the member stack. The pointers hold because nothing is pushed
      // between taking them and the resize below.
      Object members = Object::take(member_stack_.data() + base, member_stack_.data() + member_stack_.size(),
                                    finish_objects);
      member_stack_.resize(base);
      out = Value(std::move(members));
      return true;
    }
    case -1: return fail_peek(ReadErrorClass::Malformed, "EOF while parsing a value");
    default: {
      if (c == '-' || is_digit(static_cast<char>(c))) {
        Number n;
        if (!read_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::Unsigned: out = Value::unsigned_integer(n.u); break;
          case Number::Kind::Signed: out = Value::signed_integer(n.i); break;
          case Number::Kind::Float: out = Value(n.d); break;
        }
        return true;
      }
      return fail_peek(ReadErrorClass::Malformed, "expected value");
    }
  }
}

bool Cursor::read_value(Value& out) { return read_value_impl(out, true); }
bool Cursor::read_raw(Value& out) { return read_value_impl(out, false); }

// Applies the same grammar, depth limit and path notes as reading does, but builds no Value;
// escapes and UTF-8 in skipped strings are still checked.
bool Cursor::skip_value() {
  const int c = peek();
  switch (c) {
    case 'n':
    case 't':
    case 'f': return read_keyword(c);
    case '"': {
      std::string_view s;
      return read_string_view(s, scratch_);
    }
    case '[': return each_element([&](std::size_t) { return skip_value(); });
    case '{':
      return each_member([&](std::string_view key) { return member_value(key, [&](std::string&) { return skip_value(); }); });
    case -1: return fail_peek(ReadErrorClass::Malformed, "EOF while parsing a value");
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) return scan_number(nullptr);
      return fail_peek(ReadErrorClass::Malformed, "expected value");
  }
}

result<Value, ReadError> parse(std::string_view text) {
  Cursor cursor(text);
  Value v;
  // By the time this returns false the unwinding calls have noted their segments, so take_error()
  // can give the full path.
  if (!cursor.read_value(v)) return fail(cursor.take_error());
  return v;
}

}  // namespace tollmark::json
