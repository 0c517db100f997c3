// The read-only view of an inferred type that dialects need to write SQL types,
// record literals and record type names. The inferred type value implements it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velorin::dialects {

enum class TypeKind { Any, Atomic, Number, String, Bool, List, Record };

class TypeView {
 public:
  virtual ~TypeView() = default;

  virtual TypeKind kind() const = 0;
  // The element type; called only when kind() is List.
  virtual const TypeView& list_element() const = 0;
  // The fields (name, type) in any order; called only when kind() is Record.
  // The views stay valid while this type lives.
  virtual std::vector<std::pair<std::string_view, const TypeView*>> record_fields() const = 0;
  // The display text: "number", "[string]", "{a: number, b: [any]}", …
  // Record type names hash it, so it must be exact to the byte.
  virtual std::string text() const = 0;
};

// The record fields of a type sorted by name (bytewise); empty for a non-record.
std::vector<std::pair<std::string_view, const TypeView*>> sorted_record_fields(const TypeView& type);

}  // namespace velorin::dialects
