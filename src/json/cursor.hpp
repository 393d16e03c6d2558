#pragma once
// The pull reader under json::parse and the record readers: a cursor over one JSON text that
// reads tokens in place, keeps the nesting depth, and records the first refusal with its
// position and, as the failing calls unwind, the path of the failing value.
//
// Conventions: every reading call returns false once the cursor has failed, and the caller
// returns false at once. A caller that read a value under a key or list position adds that
// segment with note_key() / note_index() before returning, so the path builds up innermost
// first. Positions follow the usual rule of JSON readers: errors found by looking at the next
// byte point at that byte, errors found after a value point at its last byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "text/quote.hpp"

namespace tollmark::json {

struct Number {
  enum class Kind : unsigned char { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// "integer `5`", "floating point `1.5`" as used in refusals.
std::string describe_number(const Number& n);
// "string \"x\"" as used in refusals (the text quoted with debug escapes).
std::string describe_string(std::string_view s);

class Cursor {
 public:
  explicit Cursor(std::string_view text) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // ---- position and whitespace

  // The next byte after whitespace (not consumed), or -1 at the end of the text.
  int peek() noexcept {
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
      ++p_;
    }
    return -1;
  }
  void bump() noexcept { ++p_; }
  bool failed() const noexcept { return failed_; }

  // ---- refusals (each returns false)

  // At the byte after the last one consumed.
  bool fail_peek(ReadErrorClass cls, std::string_view message);
  // At the last byte consumed.
  bool fail_here(ReadErrorClass cls, std::string message);
  bool mismatch(std::string message) { return fail_here(ReadErrorClass::Mismatch, std::move(message)); }
  // Reads the value at the cursor and refuses it as "invalid type: <found>, expected <expected>".
  // Arrays and objects are not consumed; a byte that starts no value is "expected value".
  bool invalid_type(std::string_view expected);
  void note_key(std::string_view key);
  void note_index(std::size_t index);
  ReadError take_error();

  // ---- nesting: call enter() with '[' or '{' peeked, before consuming it.

  bool enter() {
    if (++depth_ >= kMaxDepth) return fail_peek(ReadErrorClass::Malformed, "recursion limit exceeded");
    return true;
  }
  void leave() noexcept { --depth_; }

  // ---- whole arrays and objects, with '[' or '{' peeked; both keep the nesting depth.

  // `element(i)` reads element i; its failure is noted under [i].
  template <class Element>
  bool each_element(Element&& element) {
    if (!enter()) return false;
    bump();
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      const int r = next_element(first);
      if (r < 0) return false;
      if (r == 0) break;
      if (!element(i)) {
        note_index(i);
        return false;
      }
    }
    bump();
    leave();
    return true;
  }
  // `member(key)` is called at each key, before its ':', and reads the ':' and the value
  // (usually through member_value()); `key` is valid until the next string is read.
  template <class Member>
  bool each_member(Member&& member) {
    if (!enter()) return false;
    bump();
    bool first = true;
    std::string_view key;
    for (;;) {
      const int r = next_key(first, key);
      if (r < 0) return false;
      if (r == 0) break;
      if (!member(key)) return false;
    }
    bump();
    leave();
    return true;
  }
  // The ':' and the value of the member `key`: `read(k)` reads the value, with `k` an owned copy
  // of the key that it may move from once it has succeeded. Its failure is noted under the key.
  template <class Read>
  bool member_value(std::string_view key, Read&& read) {
    std::string k(key);
    if (!colon()) return false;
    if (!read(k)) {
      note_key(k);
      return false;
    }
    return true;
  }

  // ---- objects, after '{' was consumed.

  // 1 with `key` read (valid until the next string is read), 0 at '}' (not consumed), -1 failed.
  int next_key(bool& first, std::string_view& key) {
    int c = peek();
    if (c == '}') return 0;
    if (c == ',' && !first) {
      bump();
      c = peek();
    } else if (c < 0) {
      fail_peek(ReadErrorClass::Malformed, "EOF while parsing an object");
      return -1;
    } else if (first) {
      first = false;
    } else {
      fail_peek(ReadErrorClass::Malformed, "expected `,` or `}`");
      return -1;
    }
    if (c == '"') return read_string_view(key, key_scratch_) ? 1 : -1;
    fail_peek(ReadErrorClass::Malformed,
              c == '}' ? "trailing comma" : c < 0 ? "EOF while parsing a value" : "key must be a string");
    return -1;
  }
  // The ':' between a key and its value.
  bool colon() {
    int c = peek();
    if (c == ':') {
      bump();
      return true;
    }
    return fail_peek(ReadErrorClass::Malformed, c < 0 ? "EOF while parsing an object" : "expected `:`");
  }

  // ---- arrays, after '[' was consumed.

  // 1 when an element follows, 0 at ']' (not consumed), -1 failed.
  int next_element(bool& first) {
    int c = peek();
    if (c == ']') return 0;
    if (c == ',' && !first) {
      bump();
      c = peek();
      if (c == ']') return fail_peek(ReadErrorClass::Malformed, "trailing comma"), -1;
      if (c < 0) return fail_peek(ReadErrorClass::Malformed, "EOF while parsing a value"), -1;
      return 1;
    }
    if (c < 0) return fail_peek(ReadErrorClass::Malformed, "EOF while parsing a list"), -1;
    if (first) {
      first = false;
      return 1;
    }
    fail_peek(ReadErrorClass::Malformed, "expected `,` or `]`");
    return -1;
  }
  // The end of an array whose reader stopped taking elements: ']' or a refusal of what follows.
  bool end_array();

  // ---- scalars, with the first byte peeked.

  // A string at '"': a view into the text when it holds no escapes, else into `scratch`.
  bool read_string_view(std::string_view& out, std::string& scratch) {
    const char* start = ++p_;
    p_ = text::find_json_special<true>(p_, end_);
    if (p_ < end_ && *p_ == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    return read_string_slow(out, scratch, start);
  }
  // A string at '"' into `out`; one with escapes is decoded straight into it.
  bool read_string(std::string& out) {
    std::string_view v;
    if (!read_string_view(v, out)) return false;
    if (v.data() != out.data()) out.assign(v.data(), v.size());
    return true;
  }
  // A number at '-' or a digit.
  bool read_number(Number& out) { return scan_number(&out); }
  // The rest of a literal whose first byte was consumed ("ull", "rue", "alse").
  bool read_literal(std::string_view rest);
  // null, true or false, with its first byte `first` peeked.
  bool read_keyword(int first) {
    bump();
    return read_literal(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
  }
  // A free value, read whole.
  bool read_value(Value& out);
  // A free value as read for later matching: objects keep their entries in the order given,
  // repeated keys included (the Object is not finished).
  bool read_raw(Value& out);
  // Checks and passes over one value.
  bool skip_value();

 private:
  bool read_string_slow(std::string_view& out, std::string& scratch, const char* start);
  bool scan_number(Number* out);
  bool read_value_impl(Value& out, bool finish_objects);
  void set_error(ReadErrorClass cls, std::string message, std::size_t index);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool failed_ = false;
  ReadError error_;
  struct Segment {
    std::string key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Segment> path_rev_;
  std::string scratch_;
  std::string key_scratch_;
  // Members and items of the objects and arrays being read, innermost last; each container
  // takes its own once complete, in one allocation.
  std::vector<Object::value_type> member_stack_;
  std::vector<Value> item_stack_;
};

}  // namespace tollmark::json
