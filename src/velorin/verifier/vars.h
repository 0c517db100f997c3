// Variable collection for the safety check: which variables a rule's head
// uses, and which its body binds, negates or aggregates.
//
//   Q(x:, s:) :- P(x:), ~R(x:, y:), s == Sum(v);
//   head {s, x}, positive {s, x}, negated {x, y}, aggregation {v}
#pragma once

#include <set>
#include <string>

#include "velorin/parser/json.h"

namespace velorin::verifier {

// Sorted, so every report built from it comes out in the same order.
using VarSet = std::set<std::string>;

// Stateless: each operation fills or returns a set of variable names. The
// anonymous variable "_" is never added. The walks use explicit stacks, so no
// depth of nesting can exhaust the call stack.
class VarCollector {
 public:
  // Rule-level operations; a rule lacking the part an operation reads gives
  // the empty set.
  static VarSet head_vars(const Json& rule);
  static VarSet positive_vars(const Json& rule);
  static VarSet negated_vars(const Json& rule);
  static VarSet aggregation_vars(const Json& rule);
  // The arguments of a function-style head `F(x) = ...`, which the caller
  // supplies; empty for other heads.
  static VarSet function_input_vars(const Json& rule);

  // Every variable of an expression, record or conjunct.
  static void collect_expr_vars(const Json& expression, VarSet& out);
  static void collect_record_vars(const Json& record, VarSet& out);
  static void collect_conjunct_vars(const Json& conjunct, VarSet& out);
  // Variables bound by a proposition (comparisons and negations bind nothing;
  // a disjunction binds what all its disjuncts bind).
  static void collect_positive_vars(const Json& proposition, VarSet& out);
  static void collect_negated_vars(const Json& proposition, VarSet& out);
  static void collect_aggregation_vars_body(const Json& proposition, VarSet& out);
  static void collect_aggregation_vars_expr(const Json& expression, VarSet& out);
  static void collect_expr_vars_excluding_aggregations(const Json& expression, VarSet& out);
  static void collect_record_vars_excluding_aggregations(const Json& record, VarSet& out);
};

// Calls of these names aggregate: their arguments are not bound by the call.
bool is_aggregating_name(std::string_view name);

}  // namespace velorin::verifier
