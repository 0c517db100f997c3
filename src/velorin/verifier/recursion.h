// The recursion checks: every recursive group of predicates needs a base
// case, no rule may call its own predicate with exactly its head arguments,
// and every recursive predicate carries a `@Recursive` annotation.
//
//   P(x:) :- P(x:);   no base case, trivial loop, missing @Recursive
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velorin/parser/json.h"
#include "velorin/verifier/dependency_graph.h"
#include "velorin/verifier/tree.h"

namespace velorin::verifier {

struct RecursionError {
  enum class Kind { NoBaseCase, TrivialInfiniteLoop, MissingRecursiveAnnotation };

  Kind kind;
  std::string name;

  std::string message() const;
  friend bool operator==(const RecursionError&, const RecursionError&) = default;
};

// How a trivial-loop comparison sees one argument: a variable by its name,
// anything else as the whole expression node (equal only to an equal node).
struct ArgRepr {
  std::variant<std::string, const Json*> value;
  friend bool operator==(const ArgRepr& a, const ArgRepr& b);
};

ArgRepr expr_to_repr(const Json* expression);

// Names a proposition uses: predicate conjuncts (a negation as "IsNull", not
// entered), disjunctions, and the right side of unifications (a called name,
// or the uses inside a combine's body).
void collect_body_predicates(const Json& proposition, std::set<std::string_view>& out);

// Argument representations of a call's (or head's) record entries, in order.
std::vector<ArgRepr> argument_reprs(const Json& call);

// True when a predicate conjunct of `proposition` (also inside disjunctions)
// calls `name` with exactly `head_args`.
bool has_identical_self_call(const Json& proposition, std::string_view name, const std::vector<ArgRepr>& head_args);

// No-base-case findings (components in Tarjan's order, members in component
// order), then one trivial-loop finding per offending rule.
std::vector<RecursionError> check_recursion(const RuleList& rules, const DependencyAnalysis& analysis);
std::vector<RecursionError> check_recursion(const RuleList& rules);

// Defined recursive predicates without `@Recursive`, reported by base name
// (an auxiliary "_MultBodyAggAux" predicate is covered by its base
// predicate's annotation), in ascending byte order of the predicate names,
// each base name once. `all_rules`
// includes the annotation rules.
std::vector<RecursionError> check_unbounded_recursion(const RuleList& all_rules, const RuleList& rules,
                                                      const DependencyAnalysis& analysis);
std::vector<RecursionError> check_unbounded_recursion(const RuleList& all_rules, const RuleList& rules);

}  // namespace velorin::verifier
