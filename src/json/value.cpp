#include "json/value.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace tollmark::json {

namespace {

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

void Object::finish() {
  auto by_key = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  bool ordered = true;
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (!(entries_[i - 1].first < entries_[i].first)) {
      ordered = false;
      break;
    }
  }
  if (ordered) return;
  // Sort positions rather than entries, stably, so that of several entries with one key the
  // last one given stays last; then move each kept entry once.
  std::vector<std::uint32_t> order(entries_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return by_key(entries_[a], entries_[b]); });
  storage sorted;
  sorted.reserve(entries_.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && entries_[order[i + 1]].first == entries_[order[i]].first) continue;
    sorted.push_back(std::move(entries_[order[i]]));
  }
  entries_ = std::move(sorted);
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
