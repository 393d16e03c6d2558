/*
 * Keeps an object's members in one vector sorted by key, so lookups, insertions and removals all
 * find their place by binary search. Bulk building goes through append_unordered(), which leaves
 * the order open until finish() sorts and drops repeated keys; take() does the same for entries
 * held outside an object. Lookups before finish() may miss keys. The Value members reach the
 * object or array inside the variant by its index.
 */
#include "json/value.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace tollmark::json {

namespace {

// Compares an entry with a bare key, so the binary searches need not build a std::string or a
// whole entry.
struct KeyLess {
  bool operator()(const Object::value_type& e, std::string_view k) const noexcept { return std::string_view(e.first) < k; }
};

}  // namespace

Object::Object(std::initializer_list<value_type> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) entries_.push_back(e);
  finish();
}

Value& Object::operator[](std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  if (it != entries_.end() && it->first == key) return it->second;
  // Inserting at the lower bound keeps the order. It shifts later entries and may reallocate, so
  // references to members obtained earlier can go stale.
  return entries_.emplace(it, std::string(key), Value())->second;
}

Value* Object::find(std::string_view key) noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

const Value* Object::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

Value& Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), KeyLess{});
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return entries_.emplace(it, std::move(key), std::move(value))->second;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess{});
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

void Object::append_unordered(std::string key, Value value) { entries_.emplace_back(std::move(key), std::move(value)); }

namespace {

// Objects up to this size are sorted through a small array of positions.
constexpr std::size_t kSmallObject = 16;

}  // namespace

void Object::finish() {
  const std::size_t n = entries_.size();
  bool ordered = true;
  for (std::size_t i = 1; i < n; ++i) {
    // Strictly ascending is required: equal neighbours also count as unordered, since a repeated
    // key still has to be dropped.
    if (!(entries_[i - 1].first < entries_[i].first)) {
      ordered = false;
      break;
    }
  }
  if (ordered) return;
  // take() calls finish() only above kSmallObject and finish() calls take() only up to it, so the
  // two cannot recurse endlessly.
  if (n <= kSmallObject) {
    *this = take(entries_.data(), entries_.data() + n, true);
    return;
  }
  // Stable, so that of several entries with one key the last one given stays last.
  std::stable_sort(entries_.begin(), entries_.end(), [](const value_type& a, const value_type& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Equal keys are adjacent after the sort; skipping all but the last of a run lets the latest
    // value win.
    if (i + 1 < n && entries_[i + 1].first == entries_[i].first) continue;
    if (kept != i) entries_[kept] = std::move(entries_[i]);
    ++kept;
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
}

Object Object::take(value_type* first, value_type* last, bool finish) {
  const auto n = static_cast<std::size_t>(last - first);
  Object o;
  o.entries_.reserve(n);
  if (!finish || n > kSmallObject) {
    for (value_type* e = first; e != last; ++e) o.entries_.push_back(std::move(*e));
    if (finish) o.finish();
    return o;
  }
  // Sort the positions, stably, then move each entry that is the last of its key once.
  unsigned char order[kSmallObject];
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t j = i;
    // The strict comparison keeps equal keys in the order given. Keys b, a, b give the positions
    // 1, 0, 2; the loop below then skips position 0 and moves out 1 and 2.
    for (; j > 0 && first[i].first < first[order[j - 1]].first; --j) order[j] = order[j - 1];
    order[j] = static_cast<unsigned char>(i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Looks only at this position and the next, neither of which has been moved from yet.
    if (i + 1 < n && first[order[i + 1]].first == first[order[i]].first) continue;
    o.entries_.push_back(std::move(first[order[i]]));
  }
  return o;
}

bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

double Value::to_double() const {
  switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(as_u64());
    case Kind::Signed: return static_cast<double>(as_i64());
    case Kind::Float: return as_double();
    default: throw std::logic_error("json::Value::to_double on a value that is no number");
  }
}

Value& Value::operator[](std::string_view key) {
  // Only null is converted; any other kind that is not an object makes std::get throw
  // std::bad_variant_access.
  if (is_null()) v_.emplace<7>();
  return std::get<7>(v_)[key];
}

const Value* Value::find(std::string_view key) const noexcept {
  if (!is_object()) return nullptr;
  return std::get<7>(v_).find(key);
}

void Value::push_back(Value v) {
  if (is_null()) v_.emplace<6>();
  std::get<6>(v_).push_back(std::move(v));
}

}  // namespace tollmark::json
