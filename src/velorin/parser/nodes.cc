// Out-of-line node builders.
#include "velorin/parser/nodes.h"

namespace velorin::parser::nodes {

Json array_of(Json item) {
  JsonArray a;
  a.push_back(std::move(item));
  return Json(std::move(a));
}

Json conjunction_of(JsonArray conjuncts) {
  return sorted_object(entry("conjunction", sorted_object(entry("conjunct", Json(std::move(conjuncts))))));
}

Json disjunction_of(JsonArray disjuncts) {
  return sorted_object(entry("disjunction", sorted_object(entry("disjunct", Json(std::move(disjuncts))))));
}

Json predicate_of(Json call) { return sorted_object(entry("predicate", std::move(call))); }

Json single(std::string_view key, Json value) {
  Json node = Json::object();
  JsonObject::Entries& e = node.as_object_mut().entries();
  e.reserve(2);
  e.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::move(value)));
  return node;
}

Json expression_field(Json field, Json expr) {
  return sorted_object(entry("field", std::move(field)),
                       entry("value", sorted_object(entry("expression", std::move(expr)))));
}

Json positional_field(size_t position, Json expr) {
  return expression_field(Json(static_cast<int64_t>(position)), std::move(expr));
}

Json record_of(JsonArray fields) { return sorted_object(entry("field_value", Json(std::move(fields)))); }

Json call_node(std::string name, Json record) {
  return sorted_object(entry("predicate_name", Json(std::move(name))), entry("record", std::move(record)));
}

Json operator_call(std::string name, Json left, Json right) {
  JsonArray fields;
  fields.reserve(2);
  fields.push_back(expression_field("left", std::move(left)));
  fields.push_back(expression_field("right", std::move(right)));
  return call_node(std::move(name), record_of(std::move(fields)));
}

Json literal(std::string_view kind, Json value) {
  Json node = Json::object();
  JsonObject::Entries& e = node.as_object_mut().entries();
  e.emplace_back(std::piecewise_construct, std::forward_as_tuple(kind), std::forward_as_tuple(std::move(value)));
  return single("literal", std::move(node));
}

Json number_literal(std::string text) {
  return literal("the_number", sorted_object(entry("number", Json(std::move(text)))));
}

Json string_literal(std::string value) { return literal("the_string", object("the_string", std::move(value))); }

Json predicate_literal(std::string_view name) { return literal("the_predicate", object("predicate_name", name)); }

Json variable_expression(std::string_view name) {
  return sorted_object(entry("expression_heritage", name), entry("variable", sorted_object(entry("var_name", name))));
}

void add_heritage(Json& node, std::string_view text) {
  constexpr std::string_view kKey = "expression_heritage";
  JsonObject::Entries& entries = node.as_object_mut().entries();
  // Most expression nodes hold one key; the heritage goes before or after it.
  if (entries.size() == 1 && kKey < std::string_view(entries.front().first)) {
    entries.emplace(entries.begin(), std::piecewise_construct, std::forward_as_tuple(kKey),
                    std::forward_as_tuple(text));
    return;
  }
  put(node.as_object_mut(), kKey, text);
}

Json wrapped(std::string_view key, Json node, std::string_view text) {
  constexpr std::string_view kKey = "expression_heritage";
  Json result = Json::object();
  JsonObject::Entries& e = result.as_object_mut().entries();
  e.reserve(2);
  if (key_after(kKey, key)) {
    e.emplace_back(std::piecewise_construct, std::forward_as_tuple(kKey), std::forward_as_tuple(text));
    e.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::move(node)));
  } else {
    e.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(std::move(node)));
    e.emplace_back(std::piecewise_construct, std::forward_as_tuple(kKey), std::forward_as_tuple(text));
  }
  return result;
}

}  // namespace velorin::parser::nodes
