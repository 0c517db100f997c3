// Tree rewrites that bring a file's rule list into the normal form every later
// pass assumes: flat conjunctive bodies, one aggregating rule per distinct
// predicate, and head aggregations written as calls of aggregation functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/parser/json.h"
#include "velorin/parser/traverse.h"

namespace velorin::parser {

// Limits on the disjunctive normal form of one rule body. The form multiplies
// out disjunctions, so a short body such as «(A|B), (C|D), ...» doubles with
// every group; past these limits the rule is refused instead of exhausting
// memory. No hand-written rule comes near them.
inline constexpr size_t kMaxDnfAlternatives = 10000;
// Estimated memory, in bytes, of all the rules one body expands into. Each
// copy repeats the head and the rule's text, so a long rule may expand less.
inline constexpr size_t kMaxDnfBytes = size_t{128} << 20;

// Splits every disjunctive body into one rule per alternative, each with the
// body {"conjunction": {"conjunct": [...]}} and no nested conjunction or
// disjunction among its conjuncts.
// `weights`, when it has one entry per rule, gives estimated_bytes of each
// rule as it is now, so that a rule whose body needs no rewriting is not
// walked again for the size check.
JsonArray dnf_rewrite(JsonArray rules, const std::vector<size_t>& weights = {});
// The same for one rule, whose rules are appended to `out`. `weight`, when
// given, is estimated_bytes of the rule as it is now.
void dnf_rewrite_rule(Json rule, std::optional<size_t> weight, JsonArray& out);

// What the whole-program rewrites below ask of each rule, noted while the
// rule is still in cache after parsing: those passes then walk only the few
// rules they change, not the whole program.
struct RuleFacts {
  std::optional<std::string> name;  // of the head, when it has a text one
  bool distinct = false;            // has "distinct_denoted"
  // Some field of the head aggregates, or the head is not of the usual shape:
  // rewrite_aggregations_as_expressions must look at the rule.
  bool aggregating = false;
};
RuleFacts rule_facts(const Json& rule);

// A rough size of a tree in memory (a fixed cost per node plus its text), the
// measure of the limit above.
size_t estimated_bytes(const Json& tree);
// The same, from a walk that also checks that aggregating expressions
// ("combine" keys) nest no deeper than `max_combine_nesting`; nullopt when
// they do.
std::optional<size_t> estimated_bytes_checking_combines(const Json& tree, int max_combine_nesting);

// A distinct predicate defined by several rules becomes an auxiliary
// predicate P_MultBodyAggAux collecting the rows of every body, plus one
// aggregating rule of P over it, appended at the end.
JsonArray multi_body_aggregation_rewrite(JsonArray rules);
// The same, with the facts of each rule; on return they are the facts of the
// returned rules.
JsonArray multi_body_aggregation_rewrite(JsonArray rules, std::vector<RuleFacts>& facts);

// A copy of a head's field list in which aggregations lost "expression_heritage".
JsonArray strip_aggregation_heritage(const JsonArray& field_values);

// {"operator": op, "argument": arg} in head aggregations becomes
// {"expression": op(arg)} (with "+", "++" and "*" renamed to their aggregate functions).
JsonArray rewrite_aggregations_as_expressions(JsonArray rules);
// The aggregate function an aggregation operator calls: "+", "++" and "*"
// have their own names, any other operator names its function itself.
std::string aggregate_function_name(std::string_view op);
// The same, looking only at the rules whose facts say they aggregate.
JsonArray rewrite_aggregations_as_expressions(JsonArray rules, const std::vector<RuleFacts>& facts);

}  // namespace velorin::parser
