// Json value: storage, equality, accessors and the JSON text writer.
#include "velorin/parser/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace velorin {

// ---- JsonObject ----

size_t JsonObject::lower_bound(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  return static_cast<size_t>(it - entries_.begin());
}

const Json* JsonObject::find_sorted(std::string_view key) const {
  size_t i = lower_bound(key);
  if (i < entries_.size() && entries_[i].first == key) return &entries_[i].second;
  return nullptr;
}

const Json& JsonObject::at(std::string_view key) const {
  if (const Json* v = find(key)) return *v;
  throw InternalError("missing key " + std::string(key));
}

Json& JsonObject::at(std::string_view key) {
  if (Json* v = find(key)) return *v;
  throw InternalError("missing key " + std::string(key));
}

Json& JsonObject::set(JsonKey key, Json value) {
  size_t i = lower_bound(key);
  if (i < entries_.size() && entries_[i].first == key) {
    entries_[i].second = std::move(value);
    return entries_[i].second;
  }
  auto it = entries_.emplace(entries_.begin() + static_cast<ptrdiff_t>(i), std::move(key), std::move(value));
  return it->second;
}

Json& JsonObject::operator[](std::string_view key) {
  size_t i = lower_bound(key);
  if (i < entries_.size() && entries_[i].first == key) return entries_[i].second;
  auto it = entries_.emplace(entries_.begin() + static_cast<ptrdiff_t>(i), JsonKey(key), Json());
  return it->second;
}

bool JsonObject::erase(std::string_view key) {
  size_t i = lower_bound(key);
  if (i < entries_.size() && entries_[i].first == key) {
    entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(i));
    return true;
  }
  return false;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  if (a.entries_.size() != b.entries_.size()) return false;
  for (size_t i = 0; i < a.entries_.size(); ++i)
    if (a.entries_[i].first != b.entries_[i].first || !(a.entries_[i].second == b.entries_[i].second)) return false;
  return true;
}

// ---- Json storage ----

Json& Json::operator=(const Json& other) {
  if (this != &other) {
    Json copy(other);  // other may live inside *this
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}

Json& Json::operator=(Json&& other) noexcept {
  if (this != &other) {
    Json tmp(std::move(other));  // other may live inside *this
    destroy();
    move_from(std::move(tmp));
  }
  return *this;
}


namespace {
// Copies and frees recurse like any tree code while the tree is shallow, which
// is fast and needs no side storage; below this depth they switch to an
// explicit stack, so a deeply nested tree cannot overflow the native stack.
constexpr int kRecursionDepth = 96;
}  // namespace

void Json::copy_from(const Json& other) { copy_tree(other, 0); }

void Json::copy_tree(const Json& other, int depth) {
  if (depth >= kRecursionDepth) return copy_iteratively(other);
  switch (other.kind_) {
    case Kind::Null: break;
    case Kind::Bool: u_.b = other.u_.b; break;
    case Kind::Int: u_.i = other.u_.i; break;
    case Kind::String: new (&u_.s) JsonString(other.u_.s); break;
    case Kind::Array: {
      new (&u_.a) JsonArray();
      kind_ = Kind::Array;  // a throwing copy below leaves a valid array
      u_.a.reserve(other.u_.a.size());
      for (const Json& child : other.u_.a) {
        if (child.is_container()) {
          u_.a.emplace_back().copy_tree(child, depth + 1);
        } else {
          u_.a.emplace_back(child);
        }
      }
      return;
    }
    case Kind::Object: {
      new (&u_.o) JsonObject();
      kind_ = Kind::Object;
      auto& entries = u_.o.entries();
      entries.reserve(other.u_.o.size());
      for (const auto& [key, child] : other.u_.o) {
        if (child.is_container()) {
          entries.emplace_back(key, Json()).second.copy_tree(child, depth + 1);
        } else {
          entries.emplace_back(key, child);
        }
      }
      return;
    }
  }
  kind_ = other.kind_;
}

void Json::copy_iteratively(const Json& other) {
  // Each container is first made with empty children, which are then filled
  // from an explicit stack.
  auto shallow = [](Json& dst, const Json& src, std::vector<std::pair<const Json*, Json*>>& todo) {
    switch (src.kind_) {
      case Kind::Null: break;
      case Kind::Bool: dst.u_.b = src.u_.b; break;
      case Kind::Int: dst.u_.i = src.u_.i; break;
      case Kind::String: new (&dst.u_.s) JsonString(src.u_.s); break;
      case Kind::Array: {
        new (&dst.u_.a) JsonArray(src.u_.a.size());
        for (size_t i = 0; i < src.u_.a.size(); ++i) todo.emplace_back(&src.u_.a[i], &dst.u_.a[i]);
        break;
      }
      case Kind::Object: {
        new (&dst.u_.o) JsonObject();
        auto& entries = dst.u_.o.entries();
        entries.reserve(src.u_.o.size());
        for (const auto& e : src.u_.o) entries.emplace_back(e.first, Json());
        for (size_t i = 0; i < entries.size(); ++i) todo.emplace_back(&src.u_.o.entries()[i].second, &entries[i].second);
        break;
      }
    }
    dst.kind_ = src.kind_;
  };
  std::vector<std::pair<const Json*, Json*>> todo;
  shallow(*this, other, todo);
  while (!todo.empty()) {
    auto [src, dst] = todo.back();
    todo.pop_back();
    shallow(*dst, *src, todo);
  }
}

void Json::destroy() noexcept { destroy_tree(0); }

void Json::destroy_tree(int depth) noexcept { destroy_in(depth, block_cache::local_cache()); }

void Json::destroy_in(int depth, block_cache::Cache& cache) noexcept {
  // A tree made wholly in the open call's region owns nothing the region
  // does not take back at the end of the call: it is dropped unwalked.
  if (is_container() && call_region::drops_whole(buffer())) {
    kind_ = Kind::Null;
    return;
  }
  // Children are emptied first (recursively, or from an explicit stack when
  // deep), then the buffer goes back to the cache, which is looked up once
  // for the whole walk rather than once per container. A tree is mostly freed
  // long after it was built, out of cache: the children's buffers are all
  // asked for before the first is walked, so that their misses overlap
  // instead of following one another.
  auto release_child = [&](Json& child) {
    if (child.is_container()) {
      depth + 1 < kRecursionDepth ? child.destroy_in(depth + 1, cache) : child.destroy_iteratively();
    } else if (child.kind_ == Kind::String) {
      child.u_.s.release(cache);
      std::destroy_at(&child.u_.s);
      child.kind_ = Kind::Null;
    }
  };
  if (kind_ == Kind::Array) {
    JsonArray& items = u_.a;
    for (const Json& child : items)
      if (child.is_container()) __builtin_prefetch(child.buffer());
    for (Json& child : items) release_child(child);
    // Every element now holds nothing, so the vector's own destructor would
    // only hand the buffer back; that is done here, with the cache at hand,
    // and the vector's lifetime ends without it.
    if (items.data() != nullptr) block_cache::deallocate(cache, items.data(), items.capacity() * sizeof(Json));
  } else if (kind_ == Kind::Object) {
    JsonObject::Entries& entries = u_.o.entries();
    for (const auto& entry : entries)
      if (entry.second.is_container()) __builtin_prefetch(entry.second.buffer());
    for (auto& entry : entries) {
      std::destroy_at(&entry.first);
      release_child(entry.second);
    }
    if (entries.data() != nullptr)
      block_cache::deallocate(cache, entries.data(), entries.capacity() * sizeof(JsonObject::Entry));
  } else if (kind_ == Kind::String) {
    u_.s.release(cache);
    std::destroy_at(&u_.s);
  }
  kind_ = Kind::Null;
}

void Json::destroy_iteratively() noexcept {
  // Children are moved onto an explicit stack before their parent dies.
  std::vector<Json> pending;
  auto take_children = [&pending](Json& j) {
    if (j.kind_ == Kind::Array) {
      for (Json& c : j.u_.a)
        if (c.is_container()) pending.push_back(std::move(c));
      j.u_.a.clear();
    } else if (j.kind_ == Kind::Object) {
      for (auto& e : j.u_.o.entries())
        if (e.second.is_container()) pending.push_back(std::move(e.second));
      j.u_.o.entries().clear();
    }
  };
  take_children(*this);
  while (!pending.empty()) {
    Json node = std::move(pending.back());
    pending.pop_back();
    take_children(node);
  }
  destroy_tree(0);  // only leaves are left
}

const char* Json::kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "?";
}

void Json::wrong_kind(const char* expected) const {
  throw InternalError(std::string("expected ") + expected + ", got " + kind_name());
}

bool Json::as_bool() const {
  if (kind_ != Kind::Bool) wrong_kind("bool");
  return u_.b;
}
int64_t Json::as_int() const {
  if (kind_ != Kind::Int) wrong_kind("int");
  return u_.i;
}


namespace {

// Compares without recursion, so deep trees cannot overflow the stack.
bool equal_iteratively(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
      case Json::Kind::Null: break;
      case Json::Kind::Bool:
        if (x->as_bool() != y->as_bool()) return false;
        break;
      case Json::Kind::Int:
        if (x->as_int() != y->as_int()) return false;
        break;
      case Json::Kind::String:
        if (x->as_str() != y->as_str()) return false;
        break;
      case Json::Kind::Array: {
        const JsonArray& xa = x->as_array();
        const JsonArray& ya = y->as_array();
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) todo.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Json::Kind::Object: {
        const auto& xe = x->as_object().entries();
        const auto& ye = y->as_object().entries();
        if (xe.size() != ye.size()) return false;
        for (size_t i = 0; i < xe.size(); ++i) {
          if (xe[i].first != ye[i].first) return false;
          todo.emplace_back(&xe[i].second, &ye[i].second);
        }
        break;
      }
    }
  }
  return true;
}

// Most comparisons are of small expressions: recursing while shallow needs
// no allocation; deeper subtrees go to the iterative walk.
bool equal_tree(const Json& x, const Json& y, int depth) {
  if (x.kind() != y.kind()) return false;
  switch (x.kind()) {
    case Json::Kind::Null: return true;
    case Json::Kind::Bool: return x.as_bool() == y.as_bool();
    case Json::Kind::Int: return x.as_int() == y.as_int();
    case Json::Kind::String: return x.as_str() == y.as_str();
    case Json::Kind::Array: {
      if (depth >= 96) return equal_iteratively(x, y);
      const JsonArray& xa = x.as_array();
      const JsonArray& ya = y.as_array();
      if (xa.size() != ya.size()) return false;
      for (size_t i = 0; i < xa.size(); ++i)
        if (!equal_tree(xa[i], ya[i], depth + 1)) return false;
      return true;
    }
    case Json::Kind::Object: {
      if (depth >= 96) return equal_iteratively(x, y);
      const auto& xe = x.as_object().entries();
      const auto& ye = y.as_object().entries();
      if (xe.size() != ye.size()) return false;
      for (size_t i = 0; i < xe.size(); ++i)
        if (xe[i].first != ye[i].first || !equal_tree(xe[i].second, ye[i].second, depth + 1)) return false;
      return true;
    }
  }
  return true;
}

}  // namespace

bool operator==(const Json& a, const Json& b) { return equal_tree(a, b, 0); }

// ---- rendering ----

int key_priority(std::string_view key) {
  // By length first: the writer asks once per object entry, and most keys
  // are decided by their size alone.
  switch (key.size()) {
    case 4:
      if (key == "head") return 0;
      if (key == "body") return 1;
      break;
    case 5:
      if (key == "field") return 0;
      if (key == "value") return 1;
      break;
    case 6:
      if (key == "record") return 1;
      break;
    case 7:
      if (key == "literal") return 1;
      break;
    case 8:
      if (key == "conjunct") return 1;
      if (key == "variable") return 2;
      break;
    case 9:
      if (key == "predicate") return 3;
      if (key == "full_text") return 99;
      break;
    case 10:
      if (key == "expression") return 0;
      break;
    case 11:
      if (key == "field_value" || key == "conjunction") return 0;
      break;
    case 14:
      if (key == "predicate_name") return 0;
      break;
    default: break;
  }
  return 50;
}

namespace {

// The text being written. Writes go to a small buffer of its own with a
// raw cursor (a room check and plain stores, no call into the string), which
// is appended to the string when full: the string grows without being
// zero-filled, and can be reserved for ahead.
class TextOut {
 public:
  explicit TextOut(std::string& s) : s_(s) {}
  size_t size() const { return s_.size() + static_cast<size_t>(p_ - buf_); }
  void push_back(char c) {
    room(1);
    *p_++ = c;
  }
  void append(const char* s, size_t n) {
    if (n > kBuffer / 2) [[unlikely]] {
      flush();
      s_.append(s, n);
      return;
    }
    room(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }
  // Indentation: runs are short, so whole blocks of spaces are stored
  // (past the end too, within the room asked for) instead of calling memset.
  void spaces(size_t n) {
    static constexpr char kBlock[17] = "                ";
    if (n > 256) [[unlikely]] {
      flush();
      s_.append(n, ' ');
      return;
    }
    room(n + 16);
    for (size_t i = 0; i < n; i += 16) std::memcpy(p_ + i, kBlock, 16);
    p_ += n;
  }
  void reserve(size_t n) {
    flush();
    s_.reserve(n);
  }
  void flush() {
    s_.append(buf_, static_cast<size_t>(p_ - buf_));
    p_ = buf_;
  }

 private:
  static constexpr size_t kBuffer = 16384;
  void room(size_t n) {
    if (static_cast<size_t>(buf_ + kBuffer - p_) < n) [[unlikely]]
      flush();
  }

  std::string& s_;
  char buf_[kBuffer];
  char* p_ = buf_;
};

// Bytes a JSON string may hold as they are.
constexpr bool plain_byte(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

void dump_string(TextOut& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    // Runs of plain bytes, nearly all of a string, are copied at once.
    const char* run = p;
    while (p != end && plain_byte(static_cast<unsigned char>(*p))) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

// A lower bound of the size of a value's text when written at `depth`, from
// one walk over its nodes: each line's indentation plus the bytes of its
// strings and keys. Stops early once past `limit`.
size_t rendered_size_at_least(const Json& root, bool indent, size_t depth, size_t limit) {
  std::vector<std::pair<const Json*, size_t>> stack{{&root, depth}};
  size_t total = 0;
  while (!stack.empty()) {
    auto [node, d] = stack.back();
    stack.pop_back();
    switch (node->kind()) {
      case Json::Kind::String: total += node->as_str().size() + 2; break;
      case Json::Kind::Array:
        for (const Json& item : node->as_array()) {
          total += indent ? d + 2 : 0;
          stack.emplace_back(&item, d + 1);
        }
        // The closing bracket of a non-empty container has a line of its own.
        total += 2 + (indent && !node->as_array().empty() ? d + 1 : 0);
        break;
      case Json::Kind::Object:
        for (const auto& [key, value] : node->as_object()) {
          total += key.size() + 3 + (indent ? d + 2 : 0);
          stack.emplace_back(&value, d + 1);
        }
        total += 2 + (indent && !node->as_object().empty() ? d + 1 : 0);
        break;
      default: total += 1; break;
    }
    if (total > limit) break;
  }
  return total;
}

[[noreturn]] void refuse(size_t max_bytes) {
  throw TooLargeError("The syntax tree renders to more than " + std::to_string(max_bytes) + " bytes of JSON.");
}

// Past this much text, the writer estimates the rest before going on: deep
// trees indent quadratically, and a text far over the bound is refused then,
// not after writing up to the bound. Below it, real programs' texts are
// written in one walk, without a second one over the tree.
constexpr size_t kEstimateAfter = size_t{64} << 20;

}  // namespace

std::string Json::to_string_fmt(bool indent, size_t max_bytes) const {
  std::string out;
  write_text<false>(const_cast<Json&>(*this), out, indent, max_bytes);
  return out;
}

std::string Json::into_string_fmt(bool indent, size_t max_bytes) && {
  std::string out;
  std::move(*this).into_text(indent, max_bytes, out);
  return out;
}

void Json::into_text(bool indent, size_t max_bytes, std::string& out) && {
  out.clear();
  write_text<true>(*this, out, indent, max_bytes);
  *this = Json();  // a scalar or empty root has no frame that frees it
}

namespace {

// How many array elements ahead of the writer are asked for.
constexpr size_t kPrefetchAhead = 4;
// The most memory asked for at once as one element's subtree.
constexpr uintptr_t kSpanLimit = 32 << 10;

}  // namespace

// Asks for the memory between two containers' element buffers. Trees are
// built bottom-up and mostly from one cursor, so when `next` was built right
// after `prev`, that memory holds `next`'s subtree: a walk that reaches `next`
// then finds it in cache. Otherwise it asks for nothing, or in vain for a
// bounded stretch of memory.
void Json::prefetch_between(const Json& prev, const Json& next) {
  if (!prev.is_container() || !next.is_container()) return;
  const auto from = reinterpret_cast<uintptr_t>(prev.buffer());
  const auto to = reinterpret_cast<uintptr_t>(next.buffer());
  if (from == 0 || to <= from || to - from > kSpanLimit) return;
  for (uintptr_t p = from; p < to; p += 64) __builtin_prefetch(reinterpret_cast<const void*>(p));
}

// Renders with an explicit stack of open containers, so the depth of a tree
// is limited by memory, not by the native stack. With kFree, each container
// is freed as soon as its closing bracket is written, while it is still in
// cache, instead of in a second walk over the whole tree.
template <bool kFree>
void Json::write_text(Json& root, std::string& result, bool indent, size_t max_bytes) {
  struct Frame {
    Json* node;
    size_t depth;
    size_t next;   // index of the next child
    size_t order;  // objects: where this object's entries start in `order`
  };
  TextOut out(result);
  // The entries of every open object in rendering order, innermost last:
  // objects open and close like a stack, so one buffer serves them all.
  using Ranked = std::pair<int, const JsonObject::Entry*>;  // (priority, entry)
  std::vector<Ranked> order;
  std::vector<Frame> stack;
  size_t estimate_at = max_bytes == SIZE_MAX ? SIZE_MAX : kEstimateAfter;
  // What is written plus a lower bound of each open container's unwritten
  // children: more than max_bytes means the text cannot fit.
  auto text_at_least = [&] {
    size_t total = out.size();
    for (const Frame& f : stack) {
      const size_t size = f.node->kind_ == Kind::Array ? f.node->u_.a.size() : f.node->u_.o.size();
      for (size_t i = f.next; i < size && total <= max_bytes; ++i) {
        const Json& child = f.node->kind_ == Kind::Array ? f.node->u_.a[i] : order[f.order + i].second->second;
        total += rendered_size_at_least(child, indent, f.depth + 1, max_bytes - total);
      }
    }
    return total;
  };
  auto scalar = [&out](const Json& v) {
    switch (v.kind_) {
      case Kind::Null: out.append("null", 4); break;
      case Kind::Bool: v.u_.b ? out.append("true", 4) : out.append("false", 5); break;
      case Kind::Int: {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, v.u_.i);
        out.append(digits, static_cast<size_t>(r.ptr - digits));
        break;
      }
      case Kind::String: dump_string(out, v.u_.s.view()); break;
      default: break;
    }
  };
  // Opens a value: scalars are written at once, containers get a frame.
  auto open = [&](Json& v, size_t d) {
    if (v.kind_ == Kind::Array) {
      out.push_back('[');
      if (v.u_.a.empty()) {
        out.push_back(']');
        return;
      }
      if (indent) out.push_back('\n');
      // The tree was built long before it is written and is out of cache:
      // the first elements are asked for now, and each step asks for one a
      // little further on and for the whole subtree of the one after next,
      // so that their misses overlap.
      const size_t ahead = std::min(v.u_.a.size(), kPrefetchAhead);
      for (size_t i = 0; i < ahead; ++i) v.u_.a[i].prefetch();
      stack.push_back({&v, d, 0, 0});
    } else if (v.kind_ == Kind::Object) {
      out.push_back('{');
      if (v.u_.o.empty()) {
        out.push_back('}');
        return;
      }
      if (indent) out.push_back('\n');
      // Entries are stored by key bytes; rendering orders by (priority, key):
      // a stable sort by priority, each looked up once. Objects are small,
      // so an insertion sort does it without a buffer.
      const size_t first = order.size();
      for (const auto& e : v.u_.o) {
        e.second.prefetch();
        order.emplace_back(key_priority(e.first), &e);
      }
      const auto begin = order.begin() + static_cast<std::ptrdiff_t>(first);
      auto by_priority = [](const Ranked& x, const Ranked& y) { return x.first < y.first; };
      if (order.end() - begin > 16) {
        std::stable_sort(begin, order.end(), by_priority);
      } else {
        for (auto it = begin + 1; it < order.end(); ++it)
          for (auto at = it; at != begin && by_priority(*at, at[-1]); --at) std::swap(*at, at[-1]);
      }
      stack.push_back({&v, d, 0, first});
    } else {
      scalar(v);
    }
  };
  block_cache::Cache* cache = kFree ? &block_cache::local_cache() : nullptr;
  open(root, 0);
  while (!stack.empty()) {
    if (out.size() > estimate_at) [[unlikely]] {
      const size_t bound = out.size() > max_bytes ? max_bytes + 1 : text_at_least();
      if (bound > max_bytes) refuse(max_bytes);
      // The bound misses only numbers and escapes: a little over it is
      // enough to write the rest without growing (and copying) again.
      out.reserve(std::min(bound + bound / 16, max_bytes + 1));
      estimate_at = SIZE_MAX;
    }
    if (out.size() > max_bytes) refuse(max_bytes);
    Frame& f = stack.back();
    const bool is_array = f.node->kind_ == Kind::Array;
    const size_t size = is_array ? f.node->u_.a.size() : f.node->u_.o.size();
    if (f.next > 0) {
      if (f.next < size) out.push_back(',');
      if (indent) out.push_back('\n');
    }
    if (f.next == size) {
      if (indent) out.spaces(f.depth);
      out.push_back(is_array ? ']' : '}');
      if (!is_array) order.resize(f.order);
      // Its children are closed and freed already: this frees one level.
      if constexpr (kFree) f.node->destroy_in(0, *cache);
      stack.pop_back();
      continue;
    }
    const size_t i = f.next++;
    const size_t child_depth = f.depth + 1;
    if (indent) out.spaces(child_depth);
    Json* child;
    if (is_array) {
      child = &f.node->u_.a[i];
      if (i + kPrefetchAhead < size) f.node->u_.a[i + kPrefetchAhead].prefetch();
      if (i + 2 < size) prefetch_between(f.node->u_.a[i + 1], f.node->u_.a[i + 2]);
    } else {
      const JsonObject::Entry* e = order[f.order + i].second;
      const std::string_view key = e->first.view();
      out.push_back('"');
      out.append(key.data(), key.size());
      if (indent) {
        out.append("\": ", 3);
      } else {
        out.append("\":", 2);
      }
      child = const_cast<Json*>(&e->second);
    }
    open(*child, child_depth);  // may push a frame (invalidating f)
  }
  // The walk checks before each child; the closing brackets come after.
  out.flush();
  if (result.size() > max_bytes) refuse(max_bytes);
}

Json obj(std::initializer_list<JsonMember> entries) {
  Json node = Json::object();
  JsonObject& o = node.as_object_mut();
  o.entries().reserve(entries.size());
  for (const JsonMember& e : entries) o.set(std::move(e.key), std::move(e.value));
  return node;
}

Json arr(std::initializer_list<JsonItem> items) {
  Json node = Json::array();
  JsonArray& a = node.as_array_mut();
  a.reserve(items.size());
  for (const JsonItem& item : items) a.push_back(std::move(item.value));
  return node;
}

}  // namespace velorin
