// The safety check of one rule.
#include "velorin/verifier/safety.h"

#include "velorin/verifier/tree.h"
#include "velorin/verifier/vars.h"

namespace velorin::verifier {

std::string SafetyError::message() const {
  switch (kind) {
    case Kind::UnboundHeadVariable: return "Unbound variable '" + var + "' in head of rule: " + rule;
    case Kind::UnsafeNegation: return "Unsafe negation: variable '" + var + "' only appears negated in: " + rule;
    case Kind::UnsafeAggregation:
      return "Unsafe aggregation: variable '" + var + "' not bound outside aggregate in: " + rule;
  }
  return {};
}

std::vector<SafetyError> check_rule_safety(const Json& rule) {
  std::vector<SafetyError> errors;
  if (!rule.get("body")) return errors;
  const std::string text = rule_text(rule);

  // Function arguments are supplied by the caller, so they count as bound.
  VarSet bound = VarCollector::positive_vars(rule);
  bound.merge(VarCollector::function_input_vars(rule));

  auto report_unbound = [&](const VarSet& used, SafetyError::Kind kind) {
    for (const std::string& var : used) {
      if (var != "_" && !bound.contains(var)) errors.push_back({kind, var, text});
    }
  };
  report_unbound(VarCollector::head_vars(rule), SafetyError::Kind::UnboundHeadVariable);
  report_unbound(VarCollector::negated_vars(rule), SafetyError::Kind::UnsafeNegation);
  report_unbound(VarCollector::aggregation_vars(rule), SafetyError::Kind::UnsafeAggregation);
  return errors;
}

}  // namespace velorin::verifier
