// SELECT assembly of a finished rule structure (RuleStructure::as_sql, defined
// in select.cc), and the two rewrites of rule trees that concern combine
// expressions: renaming their local variables and the combine decoration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velorin/compiler/dialects/dialect.h"
#include "velorin/compiler/exprs/expr_translator.h"
#include "velorin/compiler/rules/names_allocator.h"
#include "velorin/compiler/rules/variables.h"
#include "velorin/parser/json.h"

namespace velorin::compiler {

// Gives the local variables of every combine expression in `node` (those not
// in `outer`) names of their own, "v # disambiguated with x_N", so that no
// variable substitution in the enclosing rule (or in a rule it is injected
// into) can capture them. Variables shared with the enclosing rule keep their
// names: they are how a combine or a negation refers to the outer row.
//   Q(x) :- P(x), s == Sum{y :- R(x, y)}   =>   Sum{y # disambiguated with x_0 :- R(x, y # …)}
void disambiguate_combines_recursive(Json& node, const VarSet& outer, NamesAllocator& allocator);

// For engines that need it, ties the aggregated value of a combine rule to a
// variable unnested from [0]:
//   Sum{v :- body}   =>   Sum{MagicalEntangle(v, x) :- body, x in [0]}
// Throws InternalError when the rule's first head field is not an aggregation
// of a call.
Json decorate_combine_rule(Json rule, const std::string& variable);

// The SELECT of a rule that states one row of literals (no body, not
// distinct, every head value a number, string, boolean or null), written
// from the rule itself: the same text as reading it into a structure and
// writing that. Nothing for any other rule.
std::optional<std::string> literal_row_sql(const Json& rule, const dialects::Dialect& dialect);

// Every line, the empty piece after a final line break included, prefixed
// with two spaces.
std::string indent2(std::string_view text);

}  // namespace velorin::compiler
