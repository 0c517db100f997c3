// Json value: storage, equality, accessors and the JSON text writer.
#include "velorin/parser/json.h"

#include <algorithm>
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

Json::Json(const Json& other) : kind_(Kind::Null) { copy_from(other); }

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
    case Kind::String: new (&u_.s) std::string(other.u_.s); break;
    case Kind::Array: {
      new (&u_.a) JsonArray();
      kind_ = Kind::Array;  // a throwing copy below leaves a valid array
      u_.a.reserve(other.u_.a.size());
      for (const Json& child : other.u_.a) u_.a.emplace_back().copy_tree(child, depth + 1);
      return;
    }
    case Kind::Object: {
      new (&u_.o) JsonObject();
      kind_ = Kind::Object;
      auto& entries = u_.o.entries();
      entries.reserve(other.u_.o.size());
      for (const auto& [key, child] : other.u_.o) entries.emplace_back(key, Json()).second.copy_tree(child, depth + 1);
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
      case Kind::String: new (&dst.u_.s) std::string(src.u_.s); break;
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
    u_.s.~basic_string();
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
  if (key == "head" || key == "field" || key == "expression" || key == "field_value" || key == "conjunction" ||
      key == "predicate_name")
    return 0;
  if (key == "body" || key == "value" || key == "record" || key == "literal" || key == "conjunct") return 1;
  if (key == "variable") return 2;
  if (key == "predicate") return 3;
  if (key == "full_text") return 99;
  return 50;
}

static void dump_string(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

namespace {

// A lower bound of the rendered size, from one walk over the nodes: each
// line's indentation plus the bytes of its strings and keys. Deep trees
// indent quadratically, so a text far over the bound is refused before a
// single byte of it is written.
size_t rendered_size_at_least(const Json& root, bool indent, size_t max_bytes) {
  std::vector<std::pair<const Json*, size_t>> stack{{&root, 0}};
  size_t total = 0;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    switch (node->kind()) {
      case Json::Kind::String: total += node->as_str().size() + 2; break;
      case Json::Kind::Array:
        for (const Json& item : node->as_array()) {
          total += indent ? depth + 2 : 0;
          stack.emplace_back(&item, depth + 1);
        }
        // The closing bracket of a non-empty container has a line of its own.
        total += 2 + (indent && !node->as_array().empty() ? depth + 1 : 0);
        break;
      case Json::Kind::Object:
        for (const auto& [key, value] : node->as_object()) {
          total += key.size() + 3 + (indent ? depth + 2 : 0);
          stack.emplace_back(&value, depth + 1);
        }
        total += 2 + (indent && !node->as_object().empty() ? depth + 1 : 0);
        break;
      default: total += 1; break;
    }
    if (total > max_bytes) break;
  }
  return total;
}

}  // namespace

std::string Json::to_string_fmt(bool indent, size_t max_bytes) const {
  if (max_bytes != SIZE_MAX && rendered_size_at_least(*this, indent, max_bytes) > max_bytes)
    throw TooLargeError("The syntax tree renders to more than " + std::to_string(max_bytes) + " bytes of JSON.");
  std::string out;
  out.reserve(4096);
  dump(out, indent, 0, max_bytes);
  // The walk checks before each child; the closing brackets come after.
  if (out.size() > max_bytes)
    throw TooLargeError("The syntax tree renders to more than " + std::to_string(max_bytes) + " bytes of JSON.");
  return out;
}

// Renders with an explicit stack of open containers, so the depth of a tree
// is limited by memory, not by the native stack.
void Json::dump(std::string& out, bool indent, size_t depth, size_t max_bytes) const {
  struct Frame {
    const Json* node;
    size_t depth;
    size_t next = 0;                                // index of the next child
    std::vector<const JsonObject::Entry*> order;  // objects: entries in rendering order
  };
  auto scalar = [&out](const Json& v) {
    switch (v.kind_) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += v.u_.b ? "true" : "false"; break;
      case Kind::Int: out += std::to_string(v.u_.i); break;
      case Kind::String: dump_string(out, v.u_.s); break;
      default: break;
    }
  };
  std::vector<Frame> stack;
  // Opens a value: scalars are written at once, containers get a frame.
  auto open = [&](const Json& v, size_t d) {
    if (v.kind_ == Kind::Array) {
      out.push_back('[');
      if (v.u_.a.empty()) {
        out.push_back(']');
        return;
      }
      if (indent) out.push_back('\n');
      stack.push_back({&v, d, 0, {}});
    } else if (v.kind_ == Kind::Object) {
      out.push_back('{');
      if (v.u_.o.empty()) {
        out.push_back('}');
        return;
      }
      if (indent) out.push_back('\n');
      Frame f{&v, d, 0, {}};
      f.order.reserve(v.u_.o.size());
      for (const auto& e : v.u_.o) f.order.push_back(&e);
      // Entries are stored by key bytes; rendering orders by (priority, key).
      std::stable_sort(f.order.begin(), f.order.end(), [](const JsonObject::Entry* x, const JsonObject::Entry* y) {
        return key_priority(x->first) < key_priority(y->first);
      });
      stack.push_back(std::move(f));
    } else {
      scalar(v);
    }
  };
  open(*this, depth);
  while (!stack.empty()) {
    if (out.size() > max_bytes)
      throw TooLargeError("The syntax tree renders to more than " + std::to_string(max_bytes) + " bytes of JSON.");
    Frame& f = stack.back();
    const bool is_array = f.node->kind_ == Kind::Array;
    const size_t size = is_array ? f.node->u_.a.size() : f.order.size();
    if (f.next > 0) {
      if (f.next < size) out.push_back(',');
      if (indent) out.push_back('\n');
    }
    if (f.next == size) {
      if (indent) out.append(f.depth, ' ');
      out.push_back(is_array ? ']' : '}');
      stack.pop_back();
      continue;
    }
    const size_t i = f.next++;
    const size_t child_depth = f.depth + 1;
    if (indent) out.append(child_depth, ' ');
    const Json* child;
    if (is_array) {
      child = &f.node->u_.a[i];
    } else {
      out.push_back('"');
      out += f.order[i]->first;
      out += "\":";
      if (indent) out.push_back(' ');
      child = &f.order[i]->second;
    }
    open(*child, child_depth);  // may push a frame (invalidating f)
  }
}

Json obj(std::initializer_list<JsonMember> entries) {
  JsonObject o;
  o.entries().reserve(entries.size());
  for (const JsonMember& e : entries) o.set(std::move(e.key), std::move(e.value));
  return Json(std::move(o));
}

Json arr(std::initializer_list<JsonItem> items) {
  JsonArray a;
  a.reserve(items.size());
  for (const JsonItem& item : items) a.push_back(std::move(item.value));
  return Json(std::move(a));
}

}  // namespace velorin
