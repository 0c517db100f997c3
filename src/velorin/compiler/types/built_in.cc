// Built-in column restrictions of the operators and functions whose operand
// or value types are fixed.
#include "velorin/compiler/types/built_in.h"

namespace velorin::compiler::type_inference {

namespace {

bool is_operand(std::string_view field) { return field == "left" || field == "right"; }

}  // namespace

std::optional<Type> built_in_restrictions(std::string_view predicate, std::string_view field) {
  const bool value = field == "bralix_value";
  if (predicate == "+") {
    if (value || is_operand(field)) return Type::number();
  } else if (predicate == "++") {
    if (value || is_operand(field)) return Type::string();
  } else if (predicate == "<" || predicate == ">" || predicate == "<=" || predicate == ">=") {
    if (value) return Type::boolean();
    if (is_operand(field)) return Type::atomic();
  } else if (predicate == "Num") {
    if (value || field == "col0") return Type::number();
  } else if (predicate == "Str") {
    if (value || field == "col0") return Type::string();
  } else if (predicate == "Range") {
    if (value) return Type::list(Type::number());
    if (field == "col0") return Type::number();
  }
  return std::nullopt;
}

}  // namespace velorin::compiler::type_inference
