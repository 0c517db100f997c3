// The only columns whose type is known before inference: the operands and
// values of a few built-in operators and functions.
#pragma once

#include <optional>
#include <string_view>

#include "velorin/compiler/types/types.h"

namespace velorin::compiler::type_inference {

// The fixed type of column `field` of `predicate` ("bralix_value" is the
// column that holds a call's value), or nothing when the column is free.
std::optional<Type> built_in_restrictions(std::string_view predicate, std::string_view field);

}  // namespace velorin::compiler::type_inference
