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

const Json* JsonObject::find(std::string_view key) const {
  size_t i = lower_bound(key);
  if (i < entries_.size() && entries_[i].first == key) return &entries_[i].second;
  return nullptr;
}

Json* JsonObject::find(std::string_view key) {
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

Json& JsonObject::set(std::string key, Json value) {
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
  auto it = entries_.emplace(entries_.begin() + static_cast<ptrdiff_t>(i), std::string(key), Json());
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

bool operator==(const JsonObject& a, const JsonObject& b) { return a.entries_ == b.entries_; }

// ---- Json storage ----

Json::Json(const Json& other) : kind_(Kind::Null) { copy_from(other); }
Json::Json(Json&& other) noexcept : kind_(Kind::Null) { move_from(std::move(other)); }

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

Json::~Json() { destroy(); }

void Json::copy_from(const Json& other) {
  switch (other.kind_) {
    case Kind::Null: break;
    case Kind::Bool: u_.b = other.u_.b; break;
    case Kind::Int: u_.i = other.u_.i; break;
    case Kind::String: new (&u_.s) std::string(other.u_.s); break;
    case Kind::Array: new (&u_.a) JsonArray(other.u_.a); break;
    case Kind::Object: new (&u_.o) JsonObject(other.u_.o); break;
  }
  kind_ = other.kind_;
}

void Json::move_from(Json&& other) noexcept {
  switch (other.kind_) {
    case Kind::Null: break;
    case Kind::Bool: u_.b = other.u_.b; break;
    case Kind::Int: u_.i = other.u_.i; break;
    case Kind::String: new (&u_.s) std::string(std::move(other.u_.s)); break;
    case Kind::Array: new (&u_.a) JsonArray(std::move(other.u_.a)); break;
    case Kind::Object: new (&u_.o) JsonObject(std::move(other.u_.o)); break;
  }
  kind_ = other.kind_;
  other.destroy();
}

// Frees a tree without recursion: children are moved onto an explicit stack
// before their parent dies, so a deeply nested tree cannot overflow the stack.
void Json::destroy() noexcept {
  auto has_children = [](const Json& j) {
    return (j.kind_ == Kind::Array && !j.u_.a.empty()) || (j.kind_ == Kind::Object && !j.u_.o.empty());
  };
  if (has_children(*this)) {
    std::vector<Json> pending;
    auto take_children = [&pending](Json& j) {
      if (j.kind_ == Kind::Array) {
        for (Json& c : j.u_.a)
          if (c.kind_ == Kind::Array || c.kind_ == Kind::Object) pending.push_back(std::move(c));
        j.u_.a.clear();
      } else if (j.kind_ == Kind::Object) {
        for (auto& e : j.u_.o.entries())
          if (e.second.kind_ == Kind::Array || e.second.kind_ == Kind::Object) pending.push_back(std::move(e.second));
        j.u_.o.entries().clear();
      }
    };
    take_children(*this);
    while (!pending.empty()) {
      Json node = std::move(pending.back());
      pending.pop_back();
      take_children(node);
    }
  }
  switch (kind_) {
    case Kind::String: u_.s.~basic_string(); break;
    case Kind::Array: u_.a.~vector(); break;
    case Kind::Object: u_.o.~JsonObject(); break;
    default: break;
  }
  kind_ = Kind::Null;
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
std::string_view Json::as_str() const {
  if (kind_ != Kind::String) wrong_kind("string");
  return u_.s;
}
const JsonArray& Json::as_array() const {
  if (kind_ != Kind::Array) wrong_kind("array");
  return u_.a;
}
const JsonObject& Json::as_object() const {
  if (kind_ != Kind::Object) wrong_kind("object");
  return u_.o;
}
std::string& Json::as_str_mut() {
  if (kind_ != Kind::String) wrong_kind("string");
  return u_.s;
}
JsonArray& Json::as_array_mut() {
  if (kind_ != Kind::Array) wrong_kind("array");
  return u_.a;
}
JsonObject& Json::as_object_mut() {
  if (kind_ != Kind::Object) wrong_kind("object");
  return u_.o;
}

const Json* Json::get(std::string_view key) const { return as_object().find(key); }
Json* Json::get(std::string_view key) { return as_object_mut().find(key); }

bool operator==(const Json& a, const Json& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Json::Kind::Null: return true;
    case Json::Kind::Bool: return a.u_.b == b.u_.b;
    case Json::Kind::Int: return a.u_.i == b.u_.i;
    case Json::Kind::String: return a.u_.s == b.u_.s;
    case Json::Kind::Array: return a.u_.a == b.u_.a;
    case Json::Kind::Object: return a.u_.o == b.u_.o;
  }
  return false;
}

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

std::string Json::to_string_fmt(bool indent) const {
  std::string out;
  out.reserve(4096);
  dump(out, indent, 0);
  return out;
}

void Json::dump(std::string& out, bool indent, size_t depth) const {
  switch (kind_) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += u_.b ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(u_.i); return;
    case Kind::String: dump_string(out, u_.s); return;
    case Kind::Array: {
      out.push_back('[');
      if (u_.a.empty()) {
        out.push_back(']');
        return;
      }
      if (indent) out.push_back('\n');
      for (size_t i = 0; i < u_.a.size(); ++i) {
        if (indent) out.append(depth + 1, ' ');
        u_.a[i].dump(out, indent, depth + 1);
        if (i + 1 < u_.a.size()) out.push_back(',');
        if (indent) out.push_back('\n');
      }
      if (indent) out.append(depth, ' ');
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      if (u_.o.empty()) {
        out.push_back('}');
        return;
      }
      // Entries are stored by key bytes; rendering orders by (priority, key).
      std::vector<const JsonObject::Entry*> order;
      order.reserve(u_.o.size());
      for (const auto& e : u_.o) order.push_back(&e);
      std::stable_sort(order.begin(), order.end(), [](const JsonObject::Entry* x, const JsonObject::Entry* y) {
        return key_priority(x->first) < key_priority(y->first);
      });
      if (indent) out.push_back('\n');
      for (size_t i = 0; i < order.size(); ++i) {
        if (indent) out.append(depth + 1, ' ');
        out.push_back('"');
        out += order[i]->first;
        out += "\":";
        if (indent) out.push_back(' ');
        order[i]->second.dump(out, indent, depth + 1);
        if (i + 1 < order.size()) out.push_back(',');
        if (indent) out.push_back('\n');
      }
      if (indent) out.append(depth, ' ');
      out.push_back('}');
      return;
    }
  }
}

Json obj(std::initializer_list<std::pair<std::string, Json>> entries) {
  JsonObject o;
  for (const auto& e : entries) o.set(e.first, e.second);
  return Json(std::move(o));
}

Json arr(std::initializer_list<Json> items) { return Json(JsonArray(items)); }

}  // namespace velorin
