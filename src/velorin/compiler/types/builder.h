// Turns the rules of a program into one types graph per predicate: every
// head column, equation, list membership, subscript and call argument becomes
// an edge between expression nodes.
//
//   Q(y: a + b) :- P(a:, b:);
// gives Q's graph (among others) the edges
//   Equality(PredicateAddressing(Q.y), PredicateAddressing(+.bralix_value))
//   Equality(Variable(a), PredicateAddressing(+.left))
//   CallField(PredicateAddressing(+.bralix_value), PredicateAddressing(+.left))
//   Equality(Variable(a), PredicateAddressing(P.a))
//   CallField(PredicateAddressing(P.bralix_value), PredicateAddressing(P.a))
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velorin/compiler/types/graph.h"
#include "velorin/parser/json.h"

namespace velorin::compiler::type_inference {

// (start, stop) of a node: its "start" and "stop" integers, 0 when absent.
Bounds get_bounds_from_value(const Json* node);

class TypesGraphBuilder {
 public:
  TypesGraphBuilder() = default;

  // Reads the "rule" list of a program node. Graphs are keyed by the head
  // predicate; annotation rules are converted like any other rule.
  std::map<std::string, TypesGraph> run(const Json& program);
  // The same over a list of rule nodes, without forming a program node.
  std::map<std::string, TypesGraph> run_rules(const std::vector<const Json*>& rules);

 private:
  struct Converted {
    Expression expression;
    Bounds bounds;
  };

  // The conversions recurse as deep as expressions nest (the parser bounds
  // that), so the recursive path keeps its frames small: everything that
  // needs more room than a converted node lives in the noinline helpers.
  void convert_rule(const Json& rule, TypesGraph& graph);
  Converted convert_expression(const Json& node, TypesGraph& graph);
  Converted convert_call(const Json& node, TypesGraph& graph);
  Converted convert_record(const Json& node, TypesGraph& graph);
  Converted convert_subscript(const Json& node, TypesGraph& graph);
  Converted convert_implication(const Json& node, TypesGraph& graph);
  Converted convert_list(const Json& node, const Json& list, TypesGraph& graph);
  // Links each argument of `call` to the column of `name` it fills; returns
  // the widest bounds of the arguments together with `bounds`.
  Bounds fill_fields(std::string_view name, const Json& call, const Expression& value, Bounds bounds,
                     TypesGraph& graph);

  [[gnu::noinline]] Converted convert_leaf(const Json& node);
  [[gnu::noinline]] Expression call_value(std::string_view name);
  [[gnu::noinline]] Expression subscript_value(const Expression& base, const Json& subscript);
  [[gnu::noinline]] Expression if_node();
  [[gnu::noinline]] void count_call(std::string_view name);
  Expression get_or_cache(Expression expression);
  // Call sites of `name` converted so far in this run.
  int64_t calls_of(std::string_view name) const;

  std::unordered_map<std::string, int64_t> call_counts_;
  // Keyed by the identity of the cached expression itself.
  std::unordered_map<ExpressionId, Expression, ExpressionIdHash> cache_;
  int64_t if_counter_ = 0;
};

}  // namespace velorin::compiler::type_inference
