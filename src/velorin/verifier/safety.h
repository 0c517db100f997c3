// The safety check: every variable a rule's head, negations or body
// aggregations use must be bound by a positive part of its body.
//
//   Q(x:) :- ~P(x:);   x is unbound in the head and only negated
#pragma once

#include <string>
#include <vector>

#include "velorin/parser/json.h"

namespace velorin::verifier {

struct SafetyError {
  enum class Kind { UnboundHeadVariable, UnsafeNegation, UnsafeAggregation };

  Kind kind;
  std::string var;
  std::string rule;  // the rule's text as `rule_text` gives it

  std::string message() const;
  friend bool operator==(const SafetyError&, const SafetyError&) = default;
};

// Findings for one rule: unbound head variables, then unsafe negations, then
// unsafe aggregations, each pass in ascending variable order. A rule without
// a body yields nothing.
std::vector<SafetyError> check_rule_safety(const Json& rule);

}  // namespace velorin::verifier
