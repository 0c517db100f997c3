// Intersection of types: the lower-ranked side of a pair decides which
// combinations exist; every other combination is a mismatch.
#include "velorin/compiler/types/intersection.h"

#include <algorithm>

namespace velorin::compiler::type_inference {

std::string TypeInferenceError::to_string() const {
  std::string out = "Type mismatch: cannot match ";
  left.append_to(out);
  out += " with ";
  right.append_to(out);
  out += " at (" + std::to_string(bounds.first) + ", " + std::to_string(bounds.second) + ")";
  return out;
}

namespace {

bool has_all_fields_of(const Type::Fields& super, const Type::Fields& sub) {
  return std::all_of(sub.begin(), sub.end(), [&](const auto& entry) { return super.count(entry.first) > 0; });
}

bool same_field_names(const Type::Fields& a, const Type::Fields& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first; });
}

}  // namespace

TypeResult intersect(Type a, Type b, Bounds bounds) {
  // On equal rank the first argument stays on the left.
  const bool swap = b.rank() < a.rank();
  Type& lo = swap ? b : a;
  Type& hi = swap ? a : b;
  using Kind = Type::Kind;
  switch (lo.kind()) {
    case Kind::Any: return std::move(hi);
    case Kind::Bool:
      if (hi.kind() == Kind::Bool) return std::move(lo);
      break;
    case Kind::Number:
    case Kind::String:
      if (hi.kind() == lo.kind() || hi.kind() == Kind::Atomic) return std::move(lo);
      break;
    case Kind::Atomic:
      if (hi.kind() == Kind::Atomic) return std::move(lo);
      break;
    case Kind::List:
      if (hi.kind() == Kind::List) {
        // An element mismatch is reported as is: it names the element types.
        TypeResult element = intersect(lo.element(), hi.element(), bounds);
        if (!element.ok()) return element;
        return Type::list(std::move(element).type());
      }
      break;
    case Kind::Record:
      // hi ranks at least as high, so it is a record too.
      if (lo.is_open()) {
        if (hi.is_open()) return intersect_friendly_records(lo.fields(), hi.fields(), true, bounds);
        if (has_all_fields_of(hi.fields(), lo.fields()))
          return intersect_friendly_records(lo.fields(), hi.fields(), false, bounds);
      } else if (same_field_names(lo.fields(), hi.fields())) {
        return intersect_friendly_records(lo.fields(), hi.fields(), false, bounds);
      }
      break;
  }
  return TypeInferenceError{std::move(lo), std::move(hi), bounds};
}

TypeResult intersect_list_element(const Type& list_type, Type element_type, Bounds bounds) {
  if (list_type.is_list()) return intersect(list_type.element(), std::move(element_type), bounds);
  return TypeInferenceError{list_type, std::move(element_type), bounds};
}

TypeResult intersect_friendly_records(const Type::Fields& a_fields, const Type::Fields& b_fields, bool open,
                                      Bounds bounds) {
  Type::Fields fields;
  for (const auto& [name, b_type] : b_fields) {
    auto it = a_fields.find(name);
    if (it == a_fields.end()) {
      fields.emplace_hint(fields.end(), name, b_type);
      continue;
    }
    TypeResult narrowed = intersect(it->second, b_type, bounds);
    if (!narrowed.ok()) return narrowed;
    fields.emplace_hint(fields.end(), name, std::move(narrowed).type());
  }
  if (open) {
    for (const auto& [name, a_type] : a_fields) fields.emplace(name, a_type);  // keeps b's entry when present
  }
  return Type::record(std::move(fields), open);
}

}  // namespace velorin::compiler::type_inference
