// The positional-argument check.
#include "velorin/verifier/positional.h"

#include <unordered_set>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/exprs/basis.h"
#include "velorin/verifier/engines.h"

namespace velorin::verifier {

const NameSet& builtin_predicate_names() {
  static const NameSet builtins = [] {
    NameSet names;
    for (std::string_view engine : kEngines) {
      try {
        names.merge(compiler::basis_functions_for_engine(engine));
      } catch (const CompileError&) {
        // An engine the translator does not know adds nothing.
      }
    }
    return names;
  }();
  return builtins;
}

bool record_has_positional(const Json& record) {
  const JsonArray* entries = record_entries(&record);
  if (entries == nullptr) return false;
  for (const Json& entry : *entries) {
    const Json* field = entry.get("field");
    if (field == nullptr || !field->is_string()) return true;
  }
  return false;
}

bool record_defines_value(const Json& record) {
  const JsonArray* entries = record_entries(&record);
  if (entries == nullptr) return false;
  for (const Json& entry : *entries) {
    const Json* field = entry.get("field");
    if (field != nullptr && field->is_string() && field->as_str() == "bralix_value") return true;
  }
  return false;
}

void collect_body_positional(const Json& node, const NameSet& functions, std::vector<std::string>& found) {
  const NameSet& builtins = builtin_predicate_names();
  std::vector<const Json*> stack{&node};
  while (!stack.empty()) {
    const Json* n = stack.back();
    stack.pop_back();
    if (n->is_array()) {
      const JsonArray& items = n->as_array();
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
    } else if (n->is_object()) {
      if (const Json* predicate = n->get("predicate")) {
        const Json* record = predicate->get("record");
        if (record != nullptr && record_has_positional(*record)) {
          std::string_view name = predicate->at("predicate_name").as_str();
          if (!builtins.contains(name) && !functions.contains(name)) found.emplace_back(name);
        }
      }
      const JsonObject& entries = n->as_object();
      for (auto it = entries.entries().rbegin(); it != entries.entries().rend(); ++it) stack.push_back(&it->second);
    }
  }
}

std::vector<std::string> check_positional(const RuleList& rules) {
  NameSet functions;
  for (const Json* rule : rules) {
    const Json* record = rule->at("head").get("record");
    if (record != nullptr && record_defines_value(*record)) functions.emplace(head_predicate(*rule));
  }

  std::vector<std::string> out;
  std::unordered_set<std::string> reported;
  auto report = [&](std::string name) {
    if (reported.insert(name).second) out.push_back(std::move(name));
  };
  std::vector<std::string> found;
  for (const Json* rule : rules) {
    std::string_view name = head_predicate(*rule);
    if (is_annotation_name(name)) continue;
    const Json* record = rule->at("head").get("record");
    if (record != nullptr && record_has_positional(*record) && !record_defines_value(*record)) {
      report(std::string(name));
    }
    if (const Json* body = rule->get("body")) {
      found.clear();
      collect_body_positional(*body, functions, found);
      for (std::string& f : found) report(std::move(f));
    }
  }
  return out;
}

}  // namespace velorin::verifier
