// Read access to the syntax-tree shapes that the checks share.
#include "velorin/verifier/tree.h"

namespace velorin::verifier {

std::string_view head_predicate(const Json& rule) { return rule.at("head").at("predicate_name").as_str(); }

std::string rule_text(const Json& rule) {
  if (const Json* text = rule.get("full_text")) return std::string(text->as_str());
  return "<unknown>";
}

const Json* child(const Json* node, std::string_view key) { return node == nullptr ? nullptr : node->get(key); }

const JsonArray* array_or_null(const Json* node) { return node == nullptr ? nullptr : &node->as_array(); }

const JsonArray* conjuncts_of(const Json* proposition) {
  return array_or_null(child(child(proposition, "conjunction"), "conjunct"));
}

const JsonArray* record_entries(const Json* record) { return array_or_null(child(record, "field_value")); }

const Json* entry_expression(const Json& entry) { return child(entry.get("value"), "expression"); }

std::string var_name_text(const Json& variable) {
  const Json& name = variable.at("var_name");
  if (name.is_int()) return std::to_string(name.as_int());
  return std::string(name.as_str());
}

}  // namespace velorin::verifier
