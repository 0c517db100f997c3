// Variable walks over expression trees.
#include "velorin/compiler/rules/variables.h"

#include <type_traits>
#include <vector>

#include "velorin/common/small_stack.h"

namespace velorin::compiler {

namespace {

// The name held by the value of a "variable" key.
std::optional<std::string> name_of_variable_value(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* name = value.get("var_name");
  if (name == nullptr) return std::nullopt;
  if (name->is_string()) return std::string(name->as_str());
  if (name->is_int()) return std::to_string(name->as_int());
  return std::nullopt;
}

bool variable_value_is(const Json& value, std::string_view wanted) {
  if (!value.is_object()) return false;
  const Json* name = value.get("var_name");
  if (name == nullptr) return false;
  if (name->is_string()) return name->as_str() == wanted;
  if (name->is_int()) return std::to_string(name->as_int()) == wanted;
  return false;
}

// Pushes the children of `node` that a variable walk enters (no walk does
// anything with a leaf, so leaves are left out).
template <typename Node, typename Stack>
void push_children(Node* node, Stack& stack, bool include_combines) {
  if (node->is_array()) {
    auto& items = [&]() -> auto& {
      if constexpr (std::is_const_v<Node>) {
        return node->as_array();
      } else {
        return node->as_array_mut();
      }
    }();
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      if (it->is_container()) stack.push_back(&*it);
  } else if (node->is_object()) {
    auto& entries = [&]() -> auto& {
      if constexpr (std::is_const_v<Node>) {
        return node->as_object().entries();
      } else {
        return node->as_object_mut().entries();
      }
    }();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (!include_combines && std::string_view(it->first) == "combine") continue;
      if (it->second.is_container()) stack.push_back(&it->second);
    }
  }
}

}  // namespace

std::string_view variable_name_view(const Json& value, std::string& scratch) {
  if (!value.is_object()) return {};
  const Json* name = value.get("var_name");
  if (name == nullptr) return {};
  if (name->is_string()) return name->as_str();
  if (!name->is_int()) return {};
  scratch = std::to_string(name->as_int());
  return scratch;
}

std::optional<std::string> extract_var_name(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  const Json* value = node.get("variable");
  if (value == nullptr) return std::nullopt;
  return name_of_variable_value(*value);
}

void all_mentioned_variables_full(const Json& node, VarSet& out, bool include_combines, bool skip_top) {
  SmallStack<const Json*> stack;
  if (skip_top) {
    push_children(&node, stack, include_combines);
  } else {
    stack.push_back(&node);
  }
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    if (current->is_object()) {
      if (const Json* value = current->get("variable")) {
        std::optional<std::string> name = name_of_variable_value(*value);
        if (name && !name->empty()) out.insert(std::move(*name));
      }
    }
    push_children(current, stack, include_combines);
  }
}

VarSet all_mentioned_variables(const Json& node, bool include_combines) {
  VarSet out;
  all_mentioned_variables_full(node, out, include_combines, false);
  return out;
}

bool has_variable_deep(const Json& node) {
  SmallStack<const Json*> stack{&node};
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    if (current->is_object() && current->has("variable")) return true;
    push_children(current, stack, true);
  }
  return false;
}

bool mentions_variable(const Json& node, std::string_view name, bool include_combines) {
  SmallStack<const Json*> stack{&node};
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    if (current->is_object()) {
      if (const Json* value = current->get("variable"); value != nullptr && variable_value_is(*value, name)) {
        return true;
      }
    }
    push_children(current, stack, include_combines);
  }
  return false;
}

void VariableReplacer::apply(Json& node) {
  stack_.clear();
  stack_.push_back(&node);
  while (!stack_.empty()) {
    Json* current = stack_.back();
    stack_.pop_back();
    if (current->is_object()) {
      if (const Json* value = current->get("variable"); value != nullptr && variable_value_is(*value, name_)) {
        *current = replacement_;
        continue;
      }
    }
    push_children(current, stack_, true);
  }
}

void find_variable_nodes(std::string_view name, Json& node, std::vector<Json*>& out) {
  SmallStack<Json*> stack{&node};
  while (!stack.empty()) {
    Json* current = stack.back();
    stack.pop_back();
    if (current->is_object()) {
      if (const Json* value = current->get("variable"); value != nullptr && variable_value_is(*value, name)) {
        out.push_back(current);
        continue;
      }
    }
    push_children(current, stack, true);
  }
}

void replace_variable(std::string_view name, const Json& replacement, Json& node) {
  VariableReplacer(name, replacement).apply(node);
}

namespace {

// Calls found(node, replacement) for every variable node named by a key of
// `replacements` (inside combines too), in walk order; a found node is not
// entered.
template <typename Map, typename Found>
void each_replaced_node(Map& replacements, Json& node, Found&& found) {
  SmallStack<Json*> stack{&node};
  std::string number;
  while (!stack.empty()) {
    Json* current = stack.back();
    stack.pop_back();
    if (current->is_object()) {
      if (const Json* value = current->get("variable")) {
        const Json* held = value->is_object() ? value->get("var_name") : nullptr;
        if (held != nullptr && (held->is_string() || held->is_int())) {
          const std::string_view name = variable_name_view(*value, number);
          if (auto it = replacements.find(name); it != replacements.end()) {
            found(current, it->second);
            continue;
          }
        }
      }
    }
    push_children(current, stack, true);
  }
}

}  // namespace

void replace_variables(const std::map<std::string, Json, std::less<>>& replacements, Json& node) {
  if (replacements.empty()) return;
  each_replaced_node(replacements, node, [](Json* found, const Json& replacement) { *found = replacement; });
}

void find_replaced_nodes(std::map<std::string, Json, std::less<>>& replacements, Json& node,
                         std::vector<std::pair<Json*, Json*>>& out) {
  each_replaced_node(replacements, node, [&](Json* found, Json& replacement) { out.emplace_back(found, &replacement); });
}

uint64_t mention_summary(const Json& node) {
  uint64_t mask = 0;
  SmallStack<const Json*> stack{&node};
  std::string number;
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    if (current->is_array()) {
      for (const Json& item : current->as_array()) stack.push_back(&item);
    } else if (current->is_object()) {
      if (const Json* value = current->get("variable")) {
        if (value->is_object() && value->get("var_name") != nullptr) mask |= name_bits(variable_name_view(*value, number));
      }
      for (const auto& entry : current->as_object().entries())
        if (entry.second.is_object() || entry.second.is_array()) stack.push_back(&entry.second);
    }
  }
  return mask;
}

bool is_record_literal(const Json& node) { return node.is_object() && node.has("record"); }

Json object_of(std::string_view key, Json value) {
  JsonObject object;
  object.entries().reserve(1);
  object.entries().emplace_back(key, std::move(value));
  return Json(std::move(object));
}

Json object_of(std::string_view key1, Json value1, std::string_view key2, Json value2) {
  JsonObject object;
  object.entries().reserve(2);
  object.entries().emplace_back(key1, std::move(value1));
  object.entries().emplace_back(key2, std::move(value2));
  return Json(std::move(object));
}

Json make_var_expr(std::string name) { return object_of("variable", object_of("var_name", Json(std::move(name)))); }

Json make_subscript(Json record, std::string field) {
  return object_of(
      "subscript",
      object_of("record", std::move(record), "subscript",
                object_of("literal", object_of("the_symbol", object_of("symbol", Json(std::move(field)))))));
}

Json make_equality(Json left, Json right) {
  JsonArray fields;
  fields.reserve(2);
  fields.push_back(object_of("field", "left", "value", object_of("expression", std::move(left))));
  fields.push_back(object_of("field", "right", "value", object_of("expression", std::move(right))));
  return object_of("call", object_of("predicate_name", "==", "record",
                                     object_of("field_value", Json(std::move(fields)))));
}

}  // namespace velorin::compiler
