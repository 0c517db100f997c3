// Narrowing of types: intersect combines two types into the most specific
// type compatible with both, or reports the pair that cannot be combined.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "velorin/compiler/types/types.h"

namespace velorin::compiler::type_inference {

// Source position (start, stop) of the constraint being narrowed; (0, 0) when
// unknown.
using Bounds = std::pair<int64_t, int64_t>;

// A failed intersection. `left` is the lower-ranked type of the pair.
struct TypeInferenceError {
  Type left;
  Type right;
  Bounds bounds;

  // "Type mismatch: cannot match number with string at (0, 0)".
  std::string to_string() const;
};

// Either the narrowed type or the mismatch that prevented it.
class TypeResult {
 public:
  TypeResult(Type type) : value_(std::move(type)) {}                  // NOLINT: implicit by design
  TypeResult(TypeInferenceError error) : value_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return value_.index() == 0; }
  const Type& type() const& { return std::get<0>(value_); }
  Type&& type() && { return std::get<0>(std::move(value_)); }
  const TypeInferenceError& error() const& { return std::get<1>(value_); }
  TypeInferenceError&& error() && { return std::get<1>(std::move(value_)); }

 private:
  std::variant<Type, TypeInferenceError> value_;
};

TypeResult intersect(Type a, Type b, Bounds bounds);

// The element type a list must have to hold `element_type`; anything but a
// list (also Any) in the list position is a mismatch.
TypeResult intersect_list_element(const Type& list_type, Type element_type, Bounds bounds);

// Combines the fields of two records known to be compatible in shape: the
// fields of `b`, narrowed by those of `a`; with `open`, also the fields only
// `a` has.
TypeResult intersect_friendly_records(const Type::Fields& a_fields, const Type::Fields& b_fields, bool open,
                                      Bounds bounds);

}  // namespace velorin::compiler::type_inference
