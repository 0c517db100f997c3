// TypeView over the inferred type value.
#include "velorin/compiler/exprs/type_view_adapter.h"

namespace velorin::compiler {

using type_inference::Type;

dialects::TypeKind TypeViewAdapter::kind() const {
  switch (type_.kind()) {
    case Type::Kind::Any: return dialects::TypeKind::Any;
    case Type::Kind::Atomic: return dialects::TypeKind::Atomic;
    case Type::Kind::Number: return dialects::TypeKind::Number;
    case Type::Kind::String: return dialects::TypeKind::String;
    case Type::Kind::Bool: return dialects::TypeKind::Bool;
    case Type::Kind::List: return dialects::TypeKind::List;
    case Type::Kind::Record: return dialects::TypeKind::Record;
  }
  return dialects::TypeKind::Any;
}

const dialects::TypeView& TypeViewAdapter::list_element() const {
  if (!element_) element_ = std::make_unique<TypeViewAdapter>(type_.element());
  return *element_;
}

std::vector<std::pair<std::string_view, const dialects::TypeView*>> TypeViewAdapter::record_fields() const {
  const Type::Fields& fields = type_.fields();
  if (fields_.size() != fields.size()) {
    fields_.clear();
    fields_.reserve(fields.size());
    for (const auto& entry : fields) fields_.push_back(std::make_unique<TypeViewAdapter>(entry.second));
  }
  std::vector<std::pair<std::string_view, const dialects::TypeView*>> out;
  out.reserve(fields.size());
  size_t i = 0;
  // The keys live in the type's shared field map, which this adapter keeps alive.
  for (const auto& entry : fields) out.emplace_back(entry.first, fields_[i++].get());
  return out;
}

}  // namespace velorin::compiler
