// The SQL-expression check: flags every rule that embeds raw SQL through a
// call of the built-in `SqlExpr`, which bypasses verification and
// portability.
#pragma once

#include <string>
#include <vector>

#include "velorin/parser/json.h"
#include "velorin/verifier/tree.h"

namespace velorin::verifier {

// True when the subtree holds an expression that calls `SqlExpr` (a "call"
// whose "predicate_name" is exactly "SqlExpr"); a predicate conjunct of that
// name does not count.
bool contains_sql_expr(const Json& node);

// Head names of the rules that contain such a call, each once, in first
// occurrence order.
std::vector<std::string> check_sqlexpr(const RuleList& rules);

}  // namespace velorin::verifier
