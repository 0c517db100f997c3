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

namespace {

// The variables that aggregating expressions in the head bind for themselves:
// those their own bodies bind and that appear nowhere else in the rule (not in
// the body, not in the head outside such expressions). `Q(t: Sum{x :- P(x)})`
// needs nothing from its body for x; a variable that also appears outside the
// expression is the rule's own and must be bound by the body as usual.
VarSet head_combine_locals(const Json& rule) {
  std::vector<const Json*> combines;
  VarSet outside;
  std::vector<const Json*> stack;
  if (const Json* head = rule.get("head")) stack.push_back(head);
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (node->is_array()) {
      for (const Json& item : node->as_array()) stack.push_back(&item);
    } else if (node->is_object()) {
      if (const Json* combine = node->get("combine")) {
        combines.push_back(combine);
      } else if (node->get("variable") != nullptr || node->get("literal") != nullptr) {
        VarCollector::collect_expr_vars(*node, outside);
      } else {
        for (const auto& [key, value] : node->as_object()) stack.push_back(&value);
      }
    }
  }
  if (combines.empty()) return {};
  if (const JsonArray* body = conjuncts_of(rule.get("body"))) {
    for (const Json& conjunct : *body) VarCollector::collect_conjunct_vars(conjunct, outside);
  }
  VarSet locals;
  for (const Json* combine : combines) {
    const Json* body = combine->is_object() ? combine->get("body") : nullptr;
    if (body == nullptr) continue;
    VarSet own;
    VarCollector::collect_positive_vars(*body, own);
    for (const std::string& var : own)
      if (!outside.contains(var)) locals.insert(var);
  }
  return locals;
}

}  // namespace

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
  VarSet head = VarCollector::head_vars(rule);
  for (const std::string& local : head_combine_locals(rule)) head.erase(local);
  report_unbound(head, SafetyError::Kind::UnboundHeadVariable);
  report_unbound(VarCollector::negated_vars(rule), SafetyError::Kind::UnsafeNegation);
  report_unbound(VarCollector::aggregation_vars(rule), SafetyError::Kind::UnsafeAggregation);
  return errors;
}

}  // namespace velorin::verifier
