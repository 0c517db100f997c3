// Small builders for syntax-tree shapes, for checker tests that need trees
// the parser does not produce (integer variable names, disjunctions left in a
// body, missing keys, very long dependency chains).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "velorin/parser/json.h"

namespace velorin::verifier::testing {

// An object from key/value pairs, moving every value in (an initializer
// list would copy each subtree once per level).
inline void put(Json&) {}
template <typename V, typename... Rest>
void put(Json& object, const char* key, V&& value, Rest&&... rest) {
  object.set(key, Json(std::forward<V>(value)));
  put(object, std::forward<Rest>(rest)...);
}
template <typename... Args>
Json o(Args&&... args) {
  Json object = Json::object();
  put(object, std::forward<Args>(args)...);
  return object;
}

inline Json var(Json name) { return o("variable", o("var_name", std::move(name))); }
inline Json num(const std::string& text) { return o("literal", o("the_number", o("number", text))); }

// A record entry: named when `field` is text, positional when it is an Int.
inline Json entry(Json field, Json expression) {
  return o("field", std::move(field), "value", o("expression", std::move(expression)));
}

inline Json record(JsonArray entries) { return o("field_value", JsonArray(std::move(entries))); }

inline Json call(const std::string& name, JsonArray entries) {
  return o("predicate_name", name, "record", record(std::move(entries)));
}

inline Json call_expr(const std::string& name, JsonArray entries) {
  return o("call", call(name, std::move(entries)));
}

inline Json conjunction(JsonArray conjuncts) {
  return o("conjunction", o("conjunct", JsonArray(std::move(conjuncts))));
}

inline Json pred(const std::string& name, JsonArray entries) {
  return o("predicate", call(name, std::move(entries)));
}

inline Json unify(Json left, Json right) {
  return o("unification", o("left_hand_side", std::move(left), "right_hand_side", std::move(right)));
}

inline Json disjunction(JsonArray disjuncts) {
  return o("disjunction", o("disjunct", JsonArray(std::move(disjuncts))));
}

// «~ conjuncts» as the parser builds it: IsNull of a Min combine.
inline Json negation(JsonArray conjuncts) {
  Json agg = o("operator", "Min", "argument", num("1"), "expression_heritage", "~");
  Json value = o("field", "bralix_value", "value", o("aggregation", std::move(agg)));
  JsonArray entries;
  entries.push_back(std::move(value));
  Json head = o("predicate_name", "Combine", "record", record(std::move(entries)));
  Json combine = o("head", std::move(head), "body", conjunction(std::move(conjuncts)), "full_text", "~");
  JsonArray arguments;
  arguments.push_back(entry(0, o("combine", std::move(combine))));
  return pred("IsNull", std::move(arguments));
}

inline Json rule(const std::string& name, JsonArray head_entries, JsonArray body,
                 const std::string& text) {
  Json r = o("head", call(name, std::move(head_entries)), "full_text", text);
  if (!body.empty()) r.set("body", conjunction(std::move(body)));
  return r;
}

// A program node; the rules are moved in, so deep rules are never copied.
inline Json program(JsonArray rules) { return o("rule", JsonArray(std::move(rules))); }

}  // namespace velorin::verifier::testing
