// Out-of-line node builders.
#include "velorin/parser/nodes.h"

namespace velorin::parser::nodes {

Json array_of(Json item) {
  JsonArray a;
  a.push_back(std::move(item));
  return Json(std::move(a));
}

Json single(std::string_view key, Json value) {
  JsonObject o;
  o.entries().reserve(2);
  put(o, key, std::move(value));
  return Json(std::move(o));
}

Json expression_field(Json field, Json expr) {
  return object("field", std::move(field), "value", object("expression", std::move(expr)));
}

Json positional_field(size_t position, Json expr) {
  return expression_field(Json(static_cast<int64_t>(position)), std::move(expr));
}

Json record_of(JsonArray fields) { return object("field_value", Json(std::move(fields))); }

Json call_node(std::string name, Json record) {
  return object("predicate_name", std::move(name), "record", std::move(record));
}

Json operator_call(std::string name, Json left, Json right) {
  JsonArray fields;
  fields.reserve(2);
  fields.push_back(expression_field("left", std::move(left)));
  fields.push_back(expression_field("right", std::move(right)));
  return call_node(std::move(name), record_of(std::move(fields)));
}

Json literal(std::string_view kind, Json value) { return single("literal", object(kind, std::move(value))); }

Json number_literal(std::string text) { return literal("the_number", object("number", std::move(text))); }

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
  return object(key, std::move(node), "expression_heritage", text);
}

}  // namespace velorin::parser::nodes
