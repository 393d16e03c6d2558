#pragma once
// A free JSON value: null, boolean, unsigned 64-bit, signed 64-bit, 64-bit float, string,
// array or object. Objects keep their keys in ascending byte order, one entry per key; a key
// set twice keeps the value set last.
//
//   json::Value doc = json::Value::object({{"status", "ok"}, {"uptime", 12}});
//   doc["models"] = json::Value::array({"a", "b"});
//   doc["stats"]["requests"] = std::uint64_t{3};   // null becomes an object on first key
//   std::string body = json::write(doc);            // {"models":["a","b"],"stats":{...},...}
//
// Integers given to the constructors are held the way the reader holds them: a value that is
// not negative as unsigned 64-bit, a negative one as signed 64-bit. A float is widened to the
// 64-bit float it equals (0.7f is held as 0.699999988079071).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tollmark::json {

class Value;
using Array = std::vector<Value>;

// Members in ascending byte order of their keys, one per key.
class Object {
 public:
  using value_type = std::pair<std::string, Value>;
  using storage = std::vector<value_type>;
  using iterator = storage::iterator;
  using const_iterator = storage::const_iterator;

  Object() = default;
  // Later entries win over earlier ones with the same key.
  Object(std::initializer_list<value_type> entries);

  // The value under `key`, inserted as null when absent.
  Value& operator[](std::string_view key);
  Value* find(std::string_view key) noexcept;
  const Value* find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept;
  // Sets `key` to `value`, replacing an existing entry.
  Value& insert_or_assign(std::string key, Value value);
  // Removes `key`; true when it was present.
  bool erase(std::string_view key);

  // Defined below Value: their bodies need the complete entry type.
  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void clear() noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  // Bulk building, as the reader does it: append entries in any order, then call
  // finish() once to sort them and keep the last entry of each repeated key.
  void append_unordered(std::string key, Value value);
  void finish();
  // An object made of the entries in [first, last), moved out of them: with `finish` in
  // ascending key order with the last entry of each repeated key, as finish() leaves them;
  // without it in the order given (append_unordered()).
  static Object take(value_type* first, value_type* last, bool finish);
  void reserve(std::size_t n);

  friend bool operator==(const Object& a, const Object& b);

 private:
  storage entries_;
};

class Value {
 public:
  enum class Kind : unsigned char { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>, int> = 0>
  Value(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_.template emplace<3>(static_cast<std::int64_t>(i));
        return;
      }
    }
    v_.template emplace<2>(static_cast<std::uint64_t>(i));
  }
  Value(double d) noexcept : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(json::Array a) noexcept : v_(std::move(a)) {}
  Value(json::Object o) noexcept : v_(std::move(o)) {}

  static Value object(std::initializer_list<Object::value_type> entries = {}) { return Value(json::Object(entries)); }
  static Value array(std::initializer_list<Value> items = {}) { return Value(json::Array(items)); }
  // Explicit integer kinds, for values the constructors would normalise.
  static Value signed_integer(std::int64_t i) noexcept { Value v; v.v_.emplace<3>(i); return v; }
  static Value unsigned_integer(std::uint64_t u) noexcept { Value v; v.v_.emplace<2>(u); return v; }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { auto k = kind(); return k == Kind::Unsigned || k == Kind::Signed || k == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Typed access; asking for the wrong kind is a bug (std::bad_variant_access).
  bool as_bool() const { return std::get<1>(v_); }
  std::uint64_t as_u64() const { return std::get<2>(v_); }
  std::int64_t as_i64() const { return std::get<3>(v_); }
  double as_double() const { return std::get<4>(v_); }
  // Any number as a 64-bit float.
  double to_double() const;
  const std::string& as_string() const { return std::get<5>(v_); }
  std::string& as_string() { return std::get<5>(v_); }
  const json::Array& as_array() const { return std::get<6>(v_); }
  json::Array& as_array() { return std::get<6>(v_); }
  const json::Object& as_object() const { return std::get<7>(v_); }
  json::Object& as_object() { return std::get<7>(v_); }

  // Object member; a null value becomes an empty object first.
  Value& operator[](std::string_view key);
  // Object member or nullptr (also when this is no object).
  const Value* find(std::string_view key) const noexcept;
  // Appends to an array; a null value becomes an empty array first.
  void push_back(Value v);

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, json::Array,
               json::Object>
      v_;
};

inline bool Object::contains(std::string_view key) const noexcept { return find(key) != nullptr; }
inline std::size_t Object::size() const noexcept { return entries_.size(); }
inline bool Object::empty() const noexcept { return entries_.empty(); }
inline void Object::clear() noexcept { entries_.clear(); }
inline Object::iterator Object::begin() noexcept { return entries_.begin(); }
inline Object::iterator Object::end() noexcept { return entries_.end(); }
inline Object::const_iterator Object::begin() const noexcept { return entries_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return entries_.end(); }
inline void Object::reserve(std::size_t n) { entries_.reserve(n); }

}  // namespace tollmark::json
