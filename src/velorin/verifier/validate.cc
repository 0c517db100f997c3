// The static checker's driver and the display texts of its diagnostics.
#include "velorin/verifier/validate.h"

#include <utility>

#include "velorin/verifier/dependency_graph.h"
#include "velorin/verifier/positional.h"
#include "velorin/verifier/reserved.h"
#include "velorin/verifier/sqlexpr.h"
#include "velorin/verifier/stratification.h"
#include "velorin/verifier/tree.h"

namespace velorin::verifier {

std::string CheckError::message() const {
  struct Visitor {
    std::string operator()(const SafetyError& e) const { return e.message(); }
    std::string operator()(const StratificationError& e) const {
      std::string text = "Negative recursion cycle detected: ";
      for (size_t i = 0; i < e.cycle.size(); ++i) {
        if (i > 0) text += " -> ";
        text += e.cycle[i];
      }
      return text;
    }
    std::string operator()(const ArityError& e) const { return e.message(); }
    std::string operator()(const RecursionError& e) const { return e.message(); }
    std::string operator()(const ReservedError& e) const {
      return "Reserved predicate name '" + e.name + "': it is a built-in library predicate and cannot be redefined";
    }
    std::string operator()(const SqlExprError& e) const {
      return "Unsafe SqlExpr in rule '" + e.name + "': raw SQL bypasses verification and portability";
    }
    std::string operator()(const PositionalError& e) const {
      return "Positional arguments in '" + e.name +
             "': Velorin requires named arguments \u2014 use `field_name: value` instead of positional arguments";
    }
  };
  return std::visit(Visitor{}, value);
}

std::vector<std::string> CheckResult::messages() const {
  std::vector<std::string> out;
  out.reserve(errors.size());
  for (const CheckError& e : errors) out.push_back(e.message());
  return out;
}

CheckResult validate(const RuleList& all_rules, const RuleList& rules) {
  CheckResult result;
  auto& errors = result.errors;
  auto add = [&errors](auto&& error) { errors.push_back(CheckError{std::forward<decltype(error)>(error)}); };

  for (const Json* rule : rules) {
    for (SafetyError& e : check_rule_safety(*rule)) add(std::move(e));
  }
  // The three recursion checks share one graph and one component computation.
  const DependencyAnalysis analysis = analyse_dependencies(rules);
  if (auto cycle = check_stratification(analysis)) add(StratificationError{std::move(*cycle)});
  for (ArityError& e : check_arity(rules)) add(std::move(e));
  for (RecursionError& e : check_recursion(rules, analysis)) add(std::move(e));
  for (RecursionError& e : check_unbounded_recursion(all_rules, rules, analysis)) add(std::move(e));
  for (std::string& name : check_reserved(rules)) add(ReservedError{std::move(name)});
  for (std::string& name : check_sqlexpr(rules)) add(SqlExprError{std::move(name)});
  for (std::string& name : check_positional(rules)) add(PositionalError{std::move(name)});
  return result;
}

CheckResult validate(const Json& program) {
  const JsonArray* list = array_or_null(program.get("rule"));
  if (list == nullptr) return {};
  RuleList all_rules, rules;
  all_rules.reserve(list->size());
  rules.reserve(list->size());
  for (const Json& rule : *list) {
    all_rules.push_back(&rule);
    if (!is_annotation_name(head_predicate(rule))) rules.push_back(&rule);
  }
  return validate(all_rules, rules);
}

std::vector<std::string> check_messages(const Json& program) { return validate(program).messages(); }

}  // namespace velorin::verifier
