// Inferred column types: the lattice that type inference narrows, its exact
// text form (hashed into record type names, so it must never change) and its
// equality. Header-only so the dialects and the expression translator can
// use types without linking the type-inference library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "velorin/parser/json.h"

namespace velorin::compiler::type_inference {

// A value type: the payloads of lists and records are immutable and shared,
// so copying a type (which inference does on every edge visit) never copies
// a tree.
class Type {
 public:
  enum class Kind : uint8_t { Any, Atomic, Number, String, Bool, List, Record };
  using Fields = std::map<std::string, Type, std::less<>>;

  Type() noexcept = default;  // Any

  static Type any() { return Type(Kind::Any); }
  static Type atomic() { return Type(Kind::Atomic); }
  static Type number() { return Type(Kind::Number); }
  static Type string() { return Type(Kind::String); }
  static Type boolean() { return Type(Kind::Bool); }
  static Type list(Type element) {
    Type t(Kind::List);
    t.element_ = std::make_shared<const Type>(std::move(element));
    return t;
  }
  static Type record(Fields fields, bool open) {
    Type t(Kind::Record);
    t.open_ = open;
    t.fields_ = std::make_shared<const Fields>(std::move(fields));
    return t;
  }
  static Type open_record(Fields fields = {}) { return record(std::move(fields), true); }
  static Type closed_record(Fields fields) { return record(std::move(fields), false); }

  Kind kind() const { return kind_; }
  bool is_any() const { return kind_ == Kind::Any; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_record() const { return kind_ == Kind::Record; }
  // Only records carry the flag; an open record has at least its fields.
  bool is_open() const { return kind_ == Kind::Record && open_; }

  const Type& element() const {
    if (kind_ != Kind::List) throw InternalError("expected a list type, got " + to_string());
    return *element_;
  }
  const Fields& fields() const {
    if (kind_ != Kind::Record) throw InternalError("expected a record type, got " + to_string());
    return *fields_;
  }

  // Order of the alternatives in intersection: the lower-ranked side decides.
  int rank() const {
    switch (kind_) {
      case Kind::Any: return 0;
      case Kind::Bool: return 1;
      case Kind::Number: return 2;
      case Kind::String: return 3;
      case Kind::Atomic: return 4;
      case Kind::List: return 5;
      case Kind::Record: return open_ ? 6 : 7;
    }
    return 0;
  }

  // "any", "number", "[number]", "{a: string, b: [any]}" (fields by name).
  void append_to(std::string& out) const {
    switch (kind_) {
      case Kind::Any: out += "any"; return;
      case Kind::Atomic: out += "atomic"; return;
      case Kind::Number: out += "number"; return;
      case Kind::String: out += "string"; return;
      case Kind::Bool: out += "bool"; return;
      case Kind::List:
        out += '[';
        element_->append_to(out);
        out += ']';
        return;
      case Kind::Record: {
        out += '{';
        bool first = true;
        for (const auto& [name, type] : *fields_) {
          if (!first) out += ", ";
          first = false;
          out += name;
          out += ": ";
          type.append_to(out);
        }
        out += '}';
        return;
      }
    }
  }
  std::string to_string() const {
    std::string out;
    append_to(out);
    return out;
  }

  // Not an equivalence: an open record equals every record that agrees on the
  // fields both know, which is what "did narrowing change anything" needs.
  friend bool operator==(const Type& a, const Type& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case Kind::List: return a.element_ == b.element_ || *a.element_ == *b.element_;
      case Kind::Record: return records_equal(a, b);
      default: return true;
    }
  }
  friend bool operator!=(const Type& a, const Type& b) { return !(a == b); }

  friend std::ostream& operator<<(std::ostream& os, const Type& t) { return os << t.to_string(); }

 private:
  explicit Type(Kind kind) noexcept : kind_(kind) {}

  // Every field of `sub` exists in `super` with an equal type.
  static bool fields_within(const Fields& sub, const Fields& super) {
    for (const auto& [name, type] : sub) {
      auto it = super.find(name);
      if (it == super.end() || !(it->second == type)) return false;
    }
    return true;
  }

  static bool records_equal(const Type& a, const Type& b) {
    const Fields& fa = *a.fields_;
    const Fields& fb = *b.fields_;
    if (!a.open_ && !b.open_) return fa.size() == fb.size() && fields_within(fa, fb);
    if (a.open_ && !b.open_) return fields_within(fa, fb);
    if (!a.open_ && b.open_) return fields_within(fb, fa);
    // Both open: only the fields both know must agree.
    const Fields& small = fa.size() <= fb.size() ? fa : fb;
    const Fields& large = fa.size() <= fb.size() ? fb : fa;
    for (const auto& [name, type] : small) {
      auto it = large.find(name);
      if (it != large.end() && !(it->second == type)) return false;
    }
    return true;
  }

  Kind kind_ = Kind::Any;
  bool open_ = false;
  std::shared_ptr<const Type> element_;
  std::shared_ptr<const Fields> fields_;
};

}  // namespace velorin::compiler::type_inference
