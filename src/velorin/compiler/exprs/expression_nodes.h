// Small readers of expression nodes shared by the translator's files.
#pragma once

#include <string>
#include <string_view>

#include "velorin/parser/json.h"

namespace velorin::compiler {

// The literal object of the given kind ("the_string", "the_number", …) inside
// a literal node, or null.
inline const Json* literal_of(const Json& node, std::string_view kind) {
  if (!node.is_object()) return nullptr;
  const Json* literal = node.get("literal");
  if (literal == nullptr || !literal->is_object()) return nullptr;
  return literal->get(kind);
}

// The field list of a record node ({"record": …}) or a record literal
// ({"literal": {"the_record": …}}), or null for any other node.
inline const JsonArray* record_literal_fields(const Json& node) {
  if (!node.is_object()) return nullptr;
  if (const Json* record = node.get("record")) return &record->at("field_value").as_array();
  if (const Json* literal = literal_of(node, "the_record")) return &literal->at("field_value").as_array();
  return nullptr;
}

// The expression of a record or call field: {"value": {"expression": e}}
// gives e; a value without one (an aggregation) is handed over whole.
inline const Json& field_expression(const Json& field) {
  const Json& value = field.at("value");
  if (const Json* expression = value.get("expression")) return *expression;
  return value;
}

// A field's name: its text, or a positional field's index in decimal.
inline std::string field_name(const Json& field) {
  const Json& name = field.at("field");
  if (name.is_int()) return std::to_string(name.as_int());
  return std::string(name.as_str());
}

// Whether a field is named `name` (positional fields by their decimal index).
inline bool field_is_named(const Json& field, std::string_view name) {
  const Json& key = field.at("field");
  if (key.is_int()) return std::to_string(key.as_int()) == name;
  return key.as_str() == name;
}

// The text of a string literal, or null when the node is not one (a missing
// inner text reads as empty).
inline const Json* string_literal_object(const Json& node) { return literal_of(node, "the_string"); }
inline std::string_view string_literal_text(const Json& string_object) {
  const Json* text = string_object.is_object() ? string_object.get("the_string") : nullptr;
  return text != nullptr ? text->as_str() : std::string_view();
}

// A number literal's text as written (an integer value in decimal).
inline std::string number_literal_text(const Json& number_object) {
  const Json& number = number_object.at("number");
  if (number.is_int()) return std::to_string(number.as_int());
  return std::string(number.as_str());
}

}  // namespace velorin::compiler
