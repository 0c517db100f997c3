// Syntax-tree builders for the type-inference tests: the node shapes the
// parser produces, written by hand.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "velorin/compiler/types/edge.h"
#include "velorin/parser/json.h"

namespace velorin::compiler::type_inference::trees {

inline Json literal(const char* kind, Json value) {
  return obj({{"literal", obj({{kind, std::move(value)}})}, {"expression_heritage", "…"}});
}
inline Json num(const char* text = "1") { return literal("the_number", obj({{"number", text}})); }
inline Json str(const char* text = "a") { return literal("the_string", obj({{"the_string", text}})); }
inline Json boolean(const char* text = "true") { return literal("the_bool", obj({{"the_bool", text}})); }
inline Json null() { return literal("the_null", obj({{"the_null", "null"}})); }
inline Json list(JsonArray elements) {
  return literal("the_list", obj({{"element", JsonArray(std::move(elements))}}));
}
inline Json var(const char* name) { return obj({{"variable", obj({{"var_name", name}})}}); }

// Record internals; a field key is a name (Json string) or a position (Json int).
using Fields = std::vector<std::pair<Json, Json>>;
inline Json record_internals(Fields fields) {
  JsonArray entries;
  for (auto& [field, value] : fields)
    entries.push_back(obj({{"field", std::move(field)}, {"value", obj({{"expression", std::move(value)}})}}));
  return obj({{"field_value", std::move(entries)}});
}
inline Json call_node(const char* name, Fields fields) {
  return obj({{"predicate_name", name}, {"record", record_internals(std::move(fields))}});
}
inline Json call(const char* name, Fields fields) { return obj({{"call", call_node(name, std::move(fields))}}); }
inline Json op(const char* name, Json left, Json right) {
  return call(name, {{"left", std::move(left)}, {"right", std::move(right)}});
}
inline Json record(Fields fields) { return obj({{"record", record_internals(std::move(fields))}}); }
inline Json subscript(Json base, const char* field) {
  return obj(
      {{"subscript", obj({{"record", std::move(base)},
                          {"subscript", obj({{"literal", obj({{"the_symbol", obj({{"symbol", field}})}})}})}})}});
}
inline Json if_then_else(Json condition, Json consequence, Json otherwise) {
  return obj(
      {{"implication",
        obj({{"if_then", arr({obj({{"condition", std::move(condition)}, {"consequence", std::move(consequence)}})})},
             {"otherwise", std::move(otherwise)}})}});
}

inline Json unify(Json left, Json right) {
  return obj({{"unification", obj({{"left_hand_side", std::move(left)}, {"right_hand_side", std::move(right)}})}});
}
inline Json include(Json list_expression, Json element) {
  return obj({{"inclusion", obj({{"list", std::move(list_expression)}, {"element", std::move(element)}})}});
}
inline Json predicate(const char* name, Fields fields) {
  return obj({{"predicate", call_node(name, std::move(fields))}});
}

inline Json rule(const char* name, Fields head, JsonArray body = {}) {
  Json node = obj({{"head", call_node(name, std::move(head))}, {"full_text", "…"}});
  if (!body.empty()) node.set("body", obj({{"conjunction", obj({{"conjunct", JsonArray(std::move(body))}})}}));
  return node;
}
inline Json program(JsonArray rules) { return obj({{"rule", JsonArray(std::move(rules))}}); }

inline const char* kind_name(EdgeKind kind) {
  switch (kind) {
    case EdgeKind::Equality: return "Equality";
    case EdgeKind::ListMember: return "ListMember";
    case EdgeKind::Subscript: return "Subscript";
    case EdgeKind::CallField: return "CallField";
  }
  return "?";
}
// "Equality(PredicateAddressing(P.x), Variable(x))".
inline std::string describe(const Edge& edge) {
  return std::string(kind_name(edge.kind)) + "(" + edge.left.text() + ", " + edge.right.text() + ")";
}
inline std::vector<std::string> describe(const std::vector<Edge>& edges) {
  std::vector<std::string> out;
  for (const Edge& edge : edges) out.push_back(describe(edge));
  return out;
}

}  // namespace velorin::compiler::type_inference::trees
