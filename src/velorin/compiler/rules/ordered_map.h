// OrderedMap: a map from text keys that iterates in insertion order (the
// FROM list and the SELECT list of a rule keep the order of the source).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velorin::compiler {

template <typename V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;
  using iterator = typename std::vector<Entry>::iterator;

  // Inserts at the end, or replaces the value of an existing key in place.
  V& insert_or_assign(std::string key, V value) {
    if (std::ptrdiff_t pos = position(key); pos >= 0) {
      entries_[static_cast<size_t>(pos)].second = std::move(value);
      return entries_[static_cast<size_t>(pos)].second;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    if (!index_.empty()) {
      index_.emplace(entries_.back().first, entries_.size() - 1);
    } else if (entries_.size() > kLinear) {
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }
    return entries_.back().second;
  }

  void reserve(size_t n) { entries_.reserve(n); }

  const V* find(std::string_view key) const {
    std::ptrdiff_t pos = position(key);
    return pos < 0 ? nullptr : &entries_[static_cast<size_t>(pos)].second;
  }
  V* find(std::string_view key) {
    std::ptrdiff_t pos = position(key);
    return pos < 0 ? nullptr : &entries_[static_cast<size_t>(pos)].second;
  }
  bool contains(std::string_view key) const { return position(key) >= 0; }
  // Position of the key in insertion order, or -1.
  std::ptrdiff_t position(std::string_view key) const {
    if (index_.empty()) {
      for (size_t i = 0; i < entries_.size(); ++i)
        if (std::string_view(entries_[i].first) == key) return static_cast<std::ptrdiff_t>(i);
      return -1;
    }
    auto it = index_.find(key);
    return it == index_.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }

  // Linear in the size of the map (positions after the key shift down).
  bool erase(std::string_view key) {
    std::ptrdiff_t found = position(key);
    if (found < 0) return false;
    const size_t pos = static_cast<size_t>(found);
    if (!index_.empty()) index_.erase(index_.find(key));
    entries_.erase(entries_.begin() + found);
    if (!index_.empty())
      for (size_t i = pos; i < entries_.size(); ++i) index_.find(entries_[i].first)->second = i;
    return true;
  }

  void clear() {
    entries_.clear();
    index_.clear();
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Values may be changed through these; keys must not be.
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

 private:
  // Maps this small (most rules have a few tables and columns) are searched
  // by scanning; a larger one is indexed, from then on for good.
  static constexpr size_t kLinear = 8;
  std::vector<Entry> entries_;
  // Empty while the map is searched by scanning. Heterogeneous lookup, so
  // finding a key needs no string copy.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

}  // namespace velorin::compiler
