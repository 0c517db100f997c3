// The SQL-expression check.
#include "velorin/verifier/sqlexpr.h"

#include <set>

namespace velorin::verifier {

bool contains_sql_expr(const Json& node) {
  // The answer does not depend on the visiting order, so a plain work stack
  // serves and deep trees cannot exhaust the call stack.
  std::vector<const Json*> stack{&node};
  while (!stack.empty()) {
    const Json* n = stack.back();
    stack.pop_back();
    if (n->is_array()) {
      for (const Json& item : n->as_array()) stack.push_back(&item);
    } else if (n->is_object()) {
      const Json* call = n->get("call");
      if (call != nullptr && call->is_object()) {
        const Json* name = call->get("predicate_name");
        if (name != nullptr && name->is_string() && name->as_str() == "SqlExpr") return true;
      }
      for (const auto& entry : n->as_object()) stack.push_back(&entry.second);
    }
  }
  return false;
}

std::vector<std::string> check_sqlexpr(const RuleList& rules) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const Json* rule : rules) {
    if (!contains_sql_expr(*rule)) continue;
    std::string_view name = head_predicate(*rule);
    if (seen.insert(name).second) out.emplace_back(name);
  }
  return out;
}

}  // namespace velorin::verifier
