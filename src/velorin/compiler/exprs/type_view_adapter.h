// Lets the dialects read an inferred type (record literals, SQL types and
// record type names are written from TypeView).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/compiler/dialects/type_view.h"
#include "velorin/compiler/types/types.h"

namespace velorin::compiler {

// Views of nested types are made when a dialect first asks for them and live
// as long as this adapter.
class TypeViewAdapter final : public dialects::TypeView {
 public:
  explicit TypeViewAdapter(type_inference::Type type) : type_(std::move(type)) {}

  dialects::TypeKind kind() const override;
  const dialects::TypeView& list_element() const override;
  std::vector<std::pair<std::string_view, const dialects::TypeView*>> record_fields() const override;
  std::string text() const override { return type_.to_string(); }

  const type_inference::Type& type() const { return type_; }

 private:
  type_inference::Type type_;
  mutable std::unique_ptr<TypeViewAdapter> element_;
  mutable std::vector<std::unique_ptr<TypeViewAdapter>> fields_;
};

}  // namespace velorin::compiler
