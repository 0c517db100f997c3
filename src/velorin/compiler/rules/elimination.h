// Variable elimination: substitutes the rule's variables by what they are
// unified with, until every expression speaks of table columns, unnested
// values and injected values; what cannot be substituted becomes a condition.
//
//   Q(x) :- P(x)   pairs (x, x_0), (x_1, x)  =>  select {col0: x_1}, no pairs
#pragma once

#include <string_view>

#include "velorin/compiler/rules/rule_structure.h"
#include "velorin/parser/json.h"

namespace velorin::compiler {

// Eliminates variables. Without `complete` (rules injected into another rule)
// records are not split, record assignments are not made and self-referential
// pairs stay.
void eliminate_internal_variables_impl(RuleStructure& structure, bool complete);

// Complete elimination, leftover pairs as equality conditions, and the
// GROUP BY columns of a distinct rule.
void finalize_rule_structure(RuleStructure& structure);

// True when one side is a variable that occurs in the other.
bool is_self_referential_unification(const Json& left, const Json& right);

}  // namespace velorin::compiler
