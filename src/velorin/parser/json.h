// The one tree value of the compiler: every syntax-tree node, from a literal
// up to the whole program, is a Json object with fixed key names.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/common/block_cache.h"

namespace velorin {

// A broken tree (a pass asked for a shape the tree does not have). This is a
// fault of the compiler, never of the user's program; the module maps it to
// RuntimeError.
class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A rendering that would exceed its size bound (deep trees indent
// quadratically); the module maps it to ValueError.
class TooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Json;

// Whether n bytes at a and b are equal, for the short keys of tree objects:
// word loads in line instead of a call.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    uint64_t x, y;
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    uint32_t x, y, u, v;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Copies n <= 32 bytes: two overlapping loads and stores of the widest size
// that fits, in line, where a call of memcpy with a length known only at run
// time costs more than the copy.
inline void copy_short(char* dst, const char* src, size_t n) {
  if (n >= 16) {
    char head[16], tail[16];
    std::memcpy(head, src, 16);
    std::memcpy(tail, src + n - 16, 16);
    std::memcpy(dst, head, 16);
    std::memcpy(dst + n - 16, tail, 16);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n != 0) {
    const char first = src[0], middle = src[n / 2], last = src[n - 1];
    dst[0] = first;
    dst[n / 2] = middle;
    dst[n - 1] = last;
  }
}

// An object key of the tree. Every key the compiler itself writes is short,
// so keys live inline in a fixed 32-byte slot: making, copying and freeing
// one costs no allocation, and comparing one reads no other memory. Longer
// keys (user field names can be any length) take a block of the tree's
// allocator, as its containers do.
class JsonKey {
 public:
  JsonKey() noexcept = default;
  JsonKey(std::string_view s) { init(s.data(), s.size()); }
  JsonKey(const char* s, size_t n) { init(s, n); }
  JsonKey(const char* s) : JsonKey(std::string_view(s)) {}
  JsonKey(const std::string& s) : JsonKey(std::string_view(s)) {}
  JsonKey(const JsonKey& other) {
    if (other.heap_ == nullptr) {
      std::memcpy(static_cast<void*>(this), &other, sizeof(JsonKey));
    } else {
      init(other.heap_, other.heap_size());
    }
  }
  JsonKey(JsonKey&& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof(JsonKey));
    other.heap_ = nullptr;
    other.size_ = 0;
  }
  JsonKey& operator=(const JsonKey& other) {
    if (this != &other) *this = JsonKey(other);
    return *this;
  }
  JsonKey& operator=(JsonKey&& other) noexcept {
    if (this != &other) {
      free_heap();
      std::memcpy(static_cast<void*>(this), &other, sizeof(JsonKey));
      other.heap_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~JsonKey() { free_heap(); }

  const char* data() const { return heap_ == nullptr ? inline_ : heap_; }
  size_t size() const { return size_ != kHeapTag ? size_ : heap_size(); }
  // Whether this is the key s. A short s is compared with the inline bytes
  // alone: a heap key's tag matches no inline size.
  bool is(std::string_view s) const {
    if (s.size() <= kInline) return size_ == s.size() && same_bytes(inline_, s.data(), s.size());
    return size_ == kHeapTag && heap_size() == s.size() && std::memcmp(heap_, s.data(), s.size()) == 0;
  }
  bool empty() const { return size() == 0; }
  char operator[](size_t i) const { return data()[i]; }
  operator std::string_view() const { return {data(), size()}; }
  std::string_view view() const { return {data(), size()}; }

  friend bool operator==(const JsonKey& a, const JsonKey& b) { return a.view() == b.view(); }
  friend bool operator==(const JsonKey& a, std::string_view b) { return a.is(b); }
  friend bool operator==(const JsonKey& a, const char* b) { return a.is(b); }
  friend bool operator==(const JsonKey& a, const std::string& b) { return a.is(b); }
  // By compare(): not every standard library we build with has <=> on views.
  friend std::strong_ordering operator<=>(const JsonKey& a, const JsonKey& b) { return a.view().compare(b.view()) <=> 0; }
  friend std::strong_ordering operator<=>(const JsonKey& a, std::string_view b) { return a.view().compare(b) <=> 0; }

 private:
  static constexpr size_t kInline = 23;
  // The size byte of a heap key.
  static constexpr uint8_t kHeapTag = 0xFF;

  // A heap key keeps its size where the inline bytes would be.
  size_t heap_size() const {
    size_t n;
    std::memcpy(&n, inline_, sizeof n);
    return n;
  }
  void init(const char* s, size_t n) {
    if (n <= kInline) {
      copy_short(inline_, s, n);
      size_ = static_cast<uint8_t>(n);
      return;
    }
    init_heap(s, n);
  }
  // Out of line: long keys are rare, and their copy is a call anyway.
  [[gnu::noinline]] void init_heap(const char* s, size_t n) {
    // From the tree's allocator, as the tree's containers and strings.
    heap_ = static_cast<char*>(block_cache::allocate_tree(n));
    std::memcpy(heap_, s, n);
    std::memcpy(inline_, &n, sizeof n);
    size_ = kHeapTag;
  }
  void free_heap() noexcept {
    if (heap_ != nullptr) block_cache::deallocate(heap_, heap_size());
  }

  char* heap_ = nullptr;  // null for an inline key
  char inline_[kInline];
  uint8_t size_ = 0;  // of an inline key, else kHeapTag
};
static_assert(sizeof(JsonKey) == 32);

// A string value of the tree. Its characters come from the tree's own
// allocator, as its containers do: within a call, from the call's region,
// where freeing costs nothing. Up to 15 characters live inline, as they would
// in a std::string, so a longer string's characters stay put when the value
// is moved (views into it stay valid), and a shorter one's move with it. At
// 24 bytes, it keeps a tree value to 32 bytes and an object entry to one
// cache line.
class JsonString {
 public:
  JsonString() noexcept { set_inline_size(0); }
  JsonString(const char* s, size_t n) { init(s, n); }
  JsonString(const JsonString& other) {
    if (other.is_inline()) {
      std::memcpy(static_cast<void*>(this), &other, sizeof(JsonString));
    } else {
      init(other.u_.heap.data, other.u_.heap.size);
    }
  }
  JsonString(JsonString&& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof(JsonString));
    other.set_inline_size(0);
  }
  JsonString& operator=(const JsonString&) = delete;
  JsonString& operator=(JsonString&&) = delete;
  ~JsonString() {
    if (!is_inline()) block_cache::deallocate(u_.heap.data, u_.heap.size);
  }
  // With the thread's cache already at hand (a walk that frees a tree).
  void release(block_cache::Cache& cache) noexcept {
    if (!is_inline()) block_cache::deallocate(cache, u_.heap.data, u_.heap.size);
    set_inline_size(0);
  }

  std::string_view view() const {
    return is_inline() ? std::string_view(u_.bytes, static_cast<uint8_t>(u_.bytes[kTag]))
                       : std::string_view(u_.heap.data, u_.heap.size);
  }

 private:
  static constexpr size_t kInline = 15;
  static constexpr size_t kTag = 23;
  static constexpr char kHeap = static_cast<char>(0xFF);

  bool is_inline() const { return u_.bytes[kTag] != kHeap; }
  void set_inline_size(size_t n) { u_.bytes[kTag] = static_cast<char>(n); }
  void init(const char* s, size_t n) {
    if (n <= kInline) {
      copy_short(u_.bytes, s, n);
      set_inline_size(n);
      return;
    }
    char* data = static_cast<char*>(block_cache::allocate_tree(n));
    std::memcpy(data, s, n);
    u_.heap.data = data;
    u_.heap.size = n;
    u_.bytes[kTag] = kHeap;
  }

  union U {
    struct {
      char* data;
      size_t size;
    } heap;
    char bytes[24];
  } u_;
};
static_assert(sizeof(JsonString) == 24);

// The element list of a tree object: the operations of a vector that the
// tree's code uses, over the tree's allocator. Most objects are made fresh
// with room for their few entries and filled at once; here that costs one cut
// of a block and plain stores, where a standard vector's reserve goes through
// the general path that would move earlier elements and free an old buffer.
template <typename T>
class TreeVector {
 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<T*>;
  using const_reverse_iterator = std::reverse_iterator<const T*>;

  TreeVector() noexcept = default;
  TreeVector(const TreeVector& other) {
    reserve(other.size());
    // A copy that throws part way leaves nothing behind: no destructor runs
    // for an object whose constructor threw.
    try {
      for (const T& item : other) {
        new (end_) T(item);
        ++end_;
      }
    } catch (...) {
      std::destroy(begin_, end_);
      free_buffer();
      throw;
    }
  }
  TreeVector(TreeVector&& other) noexcept : begin_(other.begin_), end_(other.end_), cap_(other.cap_) {
    other.begin_ = other.end_ = other.cap_ = nullptr;
  }
  TreeVector& operator=(const TreeVector& other) {
    if (this != &other) {
      TreeVector copy(other);
      swap(copy);
    }
    return *this;
  }
  TreeVector& operator=(TreeVector&& other) noexcept {
    if (this != &other) {
      TreeVector old(std::move(*this));
      swap(other);
    }
    return *this;
  }
  ~TreeVector() {
    std::destroy(begin_, end_);
    free_buffer();
  }
  void swap(TreeVector& other) noexcept {
    std::swap(begin_, other.begin_);
    std::swap(end_, other.end_);
    std::swap(cap_, other.cap_);
  }

  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  size_t capacity() const { return static_cast<size_t>(cap_ - begin_); }
  bool empty() const { return begin_ == end_; }
  static constexpr size_t max_size() { return SIZE_MAX / sizeof(T) / 2; }
  T* data() { return begin_; }
  const T* data() const { return begin_; }
  T* begin() { return begin_; }
  T* end() { return end_; }
  const T* begin() const { return begin_; }
  const T* end() const { return end_; }
  const T* cbegin() const { return begin_; }
  const T* cend() const { return end_; }
  reverse_iterator rbegin() { return reverse_iterator(end_); }
  reverse_iterator rend() { return reverse_iterator(begin_); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end_); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin_); }
  T& operator[](size_t i) { return begin_[i]; }
  const T& operator[](size_t i) const { return begin_[i]; }
  T& front() { return *begin_; }
  const T& front() const { return *begin_; }
  T& back() { return end_[-1]; }
  const T& back() const { return end_[-1]; }

  [[gnu::always_inline]] void reserve(size_t n) {
    if (n <= capacity()) return;
    if (begin_ == nullptr) {
      // A fresh list: nothing to move over.
      if (n > max_size()) throw std::length_error("TreeVector::reserve");
      begin_ = end_ = static_cast<T*>(block_cache::allocate_tree(n * sizeof(T)));
      cap_ = begin_ + n;
      return;
    }
    reallocate(n);
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (end_ == cap_) [[unlikely]] {
      if (begin_ != nullptr) return grow_and_emplace_back(std::forward<Args>(args)...);
      // A fresh list, which no argument can point into: room for one, as
      // growth would give it, cut in line.
      begin_ = end_ = static_cast<T*>(block_cache::allocate_tree(sizeof(T)));
      cap_ = begin_ + 1;
    }
    T* item = new (end_) T(std::forward<Args>(args)...);
    ++end_;
    return *item;
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  void pop_back() { std::destroy_at(--end_); }

  // Inserts before pos; the new element is made before any is moved, so that
  // the arguments may name elements of this list.
  template <typename... Args>
  T* emplace(const T* pos, Args&&... args) {
    const size_t at = static_cast<size_t>(pos - begin_);
    if (pos == end_) return &emplace_back(std::forward<Args>(args)...);
    T item(std::forward<Args>(args)...);
    if (end_ == cap_) reallocate(grown_capacity());
    T* slot = begin_ + at;
    new (end_) T(std::move(end_[-1]));
    ++end_;
    std::move_backward(slot, end_ - 2, end_ - 1);
    *slot = std::move(item);
    return slot;
  }
  T* insert(const T* pos, const T& item) { return emplace(pos, item); }
  T* insert(const T* pos, T&& item) { return emplace(pos, std::move(item)); }

  T* erase(const T* pos) { return erase(pos, pos + 1); }
  T* erase(const T* first, const T* last) {
    T* from = begin_ + (first - begin_);
    T* to = begin_ + (last - begin_);
    if (from != to) {
      T* new_end = std::move(to, end_, from);
      std::destroy(new_end, end_);
      end_ = new_end;
    }
    return from;
  }
  void clear() {
    std::destroy(begin_, end_);
    end_ = begin_;
  }

  friend bool operator==(const TreeVector& a, const TreeVector& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // Doubling, as a standard vector grows.
  size_t grown_capacity() const {
    const size_t n = size();
    if (n >= max_size() / 2) throw std::length_error("TreeVector: too many elements");
    return n == 0 ? 1 : 2 * n;
  }
  template <typename... Args>
  [[gnu::noinline]] T& grow_and_emplace_back(Args&&... args) {
    const size_t n = size();
    const size_t cap = grown_capacity();
    T* fresh = static_cast<T*>(block_cache::allocate_tree(cap * sizeof(T)));
    // Made first, while the arguments may still name an element here.
    try {
      new (fresh + n) T(std::forward<Args>(args)...);
    } catch (...) {
      block_cache::deallocate(fresh, cap * sizeof(T));
      throw;
    }
    if (begin_ == nullptr) {
      begin_ = fresh;
      cap_ = fresh + cap;
    } else {
      adopt(fresh, cap);
    }
    end_ = fresh + n + 1;
    return fresh[n];
  }
  [[gnu::noinline]] void reallocate(size_t cap) {
    if (cap > max_size()) throw std::length_error("TreeVector::reserve");
    adopt(static_cast<T*>(block_cache::allocate_tree(cap * sizeof(T))), cap);
  }
  // Moves the elements into `fresh`, which has room for cap, and frees the
  // old buffer.
  void adopt(T* fresh, size_t cap) noexcept {
    const size_t n = size();
    for (size_t i = 0; i < n; ++i) {
      new (fresh + i) T(std::move(begin_[i]));
      std::destroy_at(begin_ + i);
    }
    free_buffer();
    begin_ = fresh;
    end_ = fresh + n;
    cap_ = fresh + cap;
  }
  void free_buffer() noexcept {
    if (begin_ != nullptr) block_cache::deallocate(begin_, capacity() * sizeof(T));
  }

  T* begin_ = nullptr;
  T* end_ = nullptr;
  T* cap_ = nullptr;
};

// Objects keep their keys sorted by bytes. Syntax-tree objects are small, so a
// sorted vector beats a node-based map for both lookups and copies.
class JsonObject {
 public:
  using Entry = std::pair<JsonKey, Json>;
  using Entries = TreeVector<Entry>;
  using const_iterator = Entries::const_iterator;
  using iterator = Entries::iterator;

  JsonObject() = default;

  // Defined below Json: the entries' type must be complete first.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Throws InternalError when the key is missing.
  const Json& at(std::string_view key) const;
  Json& at(std::string_view key);
  // Inserts or replaces; returns the stored value.
  Json& set(JsonKey key, Json value);
  // Default-constructs (Null) a missing key.
  Json& operator[](std::string_view key);
  bool erase(std::string_view key);

  // Defined below Json: the entries' type must be complete first.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  Entries& entries() { return entries_; }
  const Entries& entries() const { return entries_; }

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  size_t lower_bound(std::string_view key) const;
  const Json* find_sorted(std::string_view key) const;
  Entries entries_;
};

using JsonArray = std::vector<Json, CachedAllocator<Json>>;

class Json {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, String, Array, Object };

  Json() noexcept : kind_(Kind::Null) {}
  Json(std::nullptr_t) noexcept : kind_(Kind::Null) {}
  Json(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  Json(int64_t i) noexcept : kind_(Kind::Int) { u_.i = i; }
  Json(int i) noexcept : kind_(Kind::Int) { u_.i = i; }
  Json(const std::string& s) : kind_(Kind::String) { new (&u_.s) JsonString(s.data(), s.size()); }
  Json(std::string_view s) : kind_(Kind::String) { new (&u_.s) JsonString(s.data(), s.size()); }
  Json(const char* s) : kind_(Kind::String) { new (&u_.s) JsonString(s, std::strlen(s)); }
  Json(JsonArray a) : kind_(Kind::Array) { new (&u_.a) JsonArray(std::move(a)); }
  Json(JsonObject o) : kind_(Kind::Object) { new (&u_.o) JsonObject(std::move(o)); }

  // Empty containers, made in place: a container passed in by value leaves
  // a moved-from one behind, whose destructor is a call where the compiler
  // declines to inline it.
  static Json array() {
    Json node;
    new (&node.u_.a) JsonArray();
    node.kind_ = Kind::Array;
    return node;
  }
  static Json object() {
    Json node;
    new (&node.u_.o) JsonObject();
    node.kind_ = Kind::Object;
    return node;
  }

  // Scalars and strings, most copies, are copied in line; containers take
  // the walk out of line.
  Json(const Json& other) : kind_(Kind::Null) {
    switch (other.kind_) {
      case Kind::Null: return;
      case Kind::Bool: u_.b = other.u_.b; break;
      case Kind::Int: u_.i = other.u_.i; break;
      case Kind::String: new (&u_.s) JsonString(other.u_.s); break;
      default: copy_from(other); return;
    }
    kind_ = other.kind_;
  }
  [[gnu::always_inline]] Json(Json&& other) noexcept : kind_(Kind::Null) { move_from(std::move(other)); }
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept;
  ~Json() {
    // Strings, the commonest leaves, are freed inline; containers take the
    // walk that keeps deep trees off the native stack.
    if (kind_ == Kind::String) {
      std::destroy_at(&u_.s);
    } else if (kind_ > Kind::String) {
      destroy();
    }
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_int() const { return kind_ == Kind::Int; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  // Arrays and objects: the nodes a tree walk enters.
  bool is_container() const { return kind_ >= Kind::Array; }

  // Kind names as they appear in "expected …, got …" messages.
  static const char* kind_name(Kind k);
  const char* kind_name() const { return kind_name(kind_); }

  bool as_bool() const;
  int64_t as_int() const;
  std::string_view as_str() const;
  const JsonArray& as_array() const;
  const JsonObject& as_object() const;
  // Mutable access for passes that rewrite trees in place (a string is
  // replaced by assigning a new value).
  JsonArray& as_array_mut();
  JsonObject& as_object_mut();

  // Object conveniences; each requires an object.
  const Json* get(std::string_view key) const;
  Json* get(std::string_view key);
  const Json& at(std::string_view key) const { return as_object().at(key); }
  Json& at(std::string_view key) { return as_object_mut().at(key); }
  bool has(std::string_view key) const { return is_object() && u_.o.contains(key); }
  Json& set(JsonKey key, Json value) { return as_object_mut().set(std::move(key), std::move(value)); }
  // Array convenience.
  void push(Json value) { as_array_mut().push_back(std::move(value)); }

  friend bool operator==(const Json& a, const Json& b);
  friend bool operator!=(const Json& a, const Json& b) { return !(a == b); }

  // Renders the value as JSON text (indent: one space per nesting level).
  // Throws TooLargeError when the text would pass max_bytes.
  std::string to_string_fmt(bool indent, size_t max_bytes = SIZE_MAX) const;
  // The same text from a tree that is not needed afterwards: each container
  // is freed in the walk that writes it, right after its text. The tree is
  // left null (partly freed when it throws).
  std::string into_string_fmt(bool indent, size_t max_bytes = SIZE_MAX) &&;
  // The same, written into `out` (emptied first): a caller that hands in the
  // same string call after call reuses its memory.
  void into_text(bool indent, size_t max_bytes, std::string& out) &&;

 private:
  template <bool kFree>
  static void write_text(Json& root, std::string& out, bool indent, size_t max_bytes);
  void destroy() noexcept;
  void destroy_tree(int depth) noexcept;
  void destroy_in(int depth, block_cache::Cache& cache) noexcept;
  void destroy_iteratively() noexcept;
  // A container's element buffer (null when it has none).
  const void* buffer() const {
    return kind_ == Kind::Array ? static_cast<const void*>(u_.a.data()) : static_cast<const void*>(u_.o.entries().data());
  }
  void copy_from(const Json& other);
  void copy_tree(const Json& other, int depth);
  void copy_iteratively(const Json& other);
  // Takes other's value, leaving other Null.
  // Inlined: moves are the commonest tree operation, and a call would cost
  // more than the move itself.
  [[gnu::always_inline]] void move_from(Json&& other) noexcept {
    // The emptied source owns nothing (a moved-from string is empty and
    // inline, a moved-from vector of a stateless allocator has no buffer):
    // its destructor would do nothing, and is not called, so that no call
    // is left per moved node where the compiler declines to inline one.
    switch (other.kind_) {
      case Kind::Null: break;
      case Kind::Bool: u_.b = other.u_.b; break;
      case Kind::Int: u_.i = other.u_.i; break;
      case Kind::String: new (&u_.s) JsonString(std::move(other.u_.s)); break;
      case Kind::Array: new (&u_.a) JsonArray(std::move(other.u_.a)); break;
      case Kind::Object: new (&u_.o) JsonObject(std::move(other.u_.o)); break;
    }
    kind_ = other.kind_;
    other.kind_ = Kind::Null;
  }
  [[noreturn]] void wrong_kind(const char* expected) const;
  // Asks for a container's elements ahead of their use (a hint: nothing
  // changes, and a scalar asks for nothing).
  void prefetch() const {
    if (is_container()) __builtin_prefetch(buffer());
  }
  static void prefetch_between(const Json& prev, const Json& next);

  Kind kind_;
  union U {
    U() {}
    ~U() {}
    bool b;
    int64_t i;
    JsonString s;
    JsonArray a;
    JsonObject o;
  } u_;
};

inline const Json* JsonObject::find(std::string_view key) const {
  // Tree objects hold a handful of keys: comparing lengths first and scanning
  // beats a binary search of byte comparisons.
  if (entries_.size() > 8) return find_sorted(key);
  for (const Entry& entry : entries_)
    if (entry.first.is(key)) return &entry.second;
  return nullptr;
}
inline Json* JsonObject::find(std::string_view key) {
  return const_cast<Json*>(static_cast<const JsonObject*>(this)->find(key));
}

inline std::string_view Json::as_str() const {
  if (kind_ != Kind::String) wrong_kind("string");
  return u_.s.view();
}
inline const JsonArray& Json::as_array() const {
  if (kind_ != Kind::Array) wrong_kind("array");
  return u_.a;
}
inline const JsonObject& Json::as_object() const {
  if (kind_ != Kind::Object) wrong_kind("object");
  return u_.o;
}
inline JsonArray& Json::as_array_mut() {
  if (kind_ != Kind::Array) wrong_kind("array");
  return u_.a;
}
inline JsonObject& Json::as_object_mut() {
  if (kind_ != Kind::Object) wrong_kind("object");
  return u_.o;
}
inline const Json* Json::get(std::string_view key) const { return as_object().find(key); }
inline Json* Json::get(std::string_view key) { return as_object_mut().find(key); }

inline size_t JsonObject::size() const { return entries_.size(); }
inline bool JsonObject::empty() const { return entries_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const { return entries_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return entries_.end(); }
inline JsonObject::iterator JsonObject::begin() { return entries_.begin(); }
inline JsonObject::iterator JsonObject::end() { return entries_.end(); }

// Sort class of an object key in rendering: structural keys first, the
// rule's text last, everything else alphabetically in between.
int key_priority(std::string_view key);

// One key/value of obj(...) and one item of arr(...). An initializer list
// only hands out const elements; the members are mutable so that the
// builders move subtrees out of it instead of copying them.
struct JsonMember {
  template <typename K, typename V>
  JsonMember(K&& k, V&& v) : key(std::forward<K>(k)), value(std::forward<V>(v)) {}
  mutable JsonKey key;
  mutable Json value;
};
struct JsonItem {
  template <typename V>
  JsonItem(V&& v) : value(std::forward<V>(v)) {}
  mutable Json value;
};

// Builds an object from key/value pairs, e.g. obj({{"a", 1}, {"b", "x"}}).
Json obj(std::initializer_list<JsonMember> entries);
Json arr(std::initializer_list<JsonItem> items);

}  // namespace velorin
