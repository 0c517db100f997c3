// Reading a rule into its RuleStructure.
#include "velorin/compiler/rules/rule_structure.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>

#include "velorin/common/compile_error.h"
#include "velorin/common/small_stack.h"
#include "velorin/compiler/exprs/basis.h"
#include "velorin/compiler/rules/select.h"
#include "velorin/parser/rewrite.h"

namespace velorin::compiler {

namespace {

// Predicate names that make a body conjunct a condition instead of a table.
constexpr std::array<std::string_view, 16> kConditionNames = {
    "!", "<", ">", "~", "==", "!=", "<=", ">=", "&&", "||", "in", "is", "Like", "is not", "IsNull", "Constraint"};

bool is_condition_name(std::string_view name) {
  return std::find(kConditionNames.begin(), kConditionNames.end(), name) != kConditionNames.end();
}

// "col" + n for a positional field, the name for a named one.
std::string column_name(const Json& field) {
  if (field.is_string()) return std::string(field.as_str());
  if (field.is_int()) return "col" + std::to_string(field.as_int());
  throw InternalError(std::string("expected a field name or position, got ") + field.kind_name());
}

bool is_internal_name(std::string_view name) {
  if (name.size() < 3 || name.substr(0, 2) != "x_") return false;
  return std::all_of(name.begin() + 2, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What one walk over a rule finds out before the rule is taken apart.
struct RuleScan {
  bool has_combines = false;
  // A call of a predicate that is not built in, outside combines and types:
  // the rule has a predicate value to inline.
  bool has_inlinable_call = false;
};

// Reserves the internal variable names the rule mentions (combines
// included), in one walk that also tells whether the rule has a combine and
// a predicate value to inline.
RuleScan scan_rule(const Json& rule, NamesAllocator& allocator) {
  const std::set<std::string, std::less<>>& built_ins = built_in_function_names();
  RuleScan scan;
  struct Item {
    const Json* node;
    bool outside;  // neither within a combine nor within a type
  };
  SmallStack<Item> stack;
  if (rule.is_container()) stack.push_back({&rule, true});
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.node->is_array()) {
      for (const Json& child : item.node->as_array())
        if (child.is_container()) stack.push_back({&child, item.outside});
      continue;
    }
    const Json* call = nullptr;
    for (const auto& [entry_key, value] : item.node->as_object().entries()) {
      // Views compare lengths first: most keys are told apart without memcmp.
      const std::string_view key = entry_key;
      bool outside = item.outside;
      if (key == "combine") {
        scan.has_combines = true;
        outside = false;
      } else if (key == "type") {
        outside = false;
      } else if (key == "variable") {
        // Integer names are never internal ones.
        if (const Json* name = value.is_object() ? value.get("var_name") : nullptr; name != nullptr && name->is_string()) {
          std::string_view text = name->as_str();
          if (is_internal_name(text)) allocator.mention_internal_name(text);
        }
      } else if (key == "call" && call == nullptr) {
        call = &value;
      }
      if (value.is_container()) stack.push_back({&value, outside});
    }
    if (item.outside && call != nullptr && !scan.has_inlinable_call && call->is_object()) {
      const Json* name = call->get("predicate_name");
      if (name != nullptr && name->is_string() && !built_ins.contains(name->as_str())) scan.has_inlinable_call = true;
    }
  }
  return scan;
}

// A part of the rule for the structure: moved out of a rule being consumed,
// copied from a rule that is only read.
template <typename Node>
Json take(Node& node) {
  if constexpr (std::is_const_v<Node>) {
    return Json(node);
  } else {
    return std::move(node);
  }
}

template <typename Node>
auto& items_of(Node& node) {
  if constexpr (std::is_const_v<Node>) {
    return node.as_array();
  } else {
    return node.as_array_mut();
  }
}

Json expression_field(Json field_name, Json expression) {
  return object_of("field", std::move(field_name), "value", object_of("expression", std::move(expression)));
}

Json call_node(std::string predicate_name, JsonArray fields) {
  return object_of("call", object_of("predicate_name", Json(std::move(predicate_name)), "record",
                                     object_of("field_value", Json(std::move(fields)))));
}

// The conjunct list of a rule's body, created when the rule has no body.
JsonArray& body_conjuncts(Json& rule) {
  Json* body = rule.get("body");
  if (body == nullptr) {
    body = &rule.set("body", obj({{"conjunction", obj({{"conjunct", Json::array()}})}}));
  }
  return body->at("conjunction").at("conjunct").as_array_mut();
}

template <typename Node>
void extract_head(Node& head, RuleStructure& s) {
  auto* record = head.get("record");
  if (record == nullptr) return;
  for (auto& field : items_of(record->at("field_value"))) {
    std::string column = column_name(field.at("field"));
    auto& value = field.at("value");
    if (auto* aggregation = value.get("aggregation")) {
      s.select.insert_or_assign(column, take_aggregation_expression(take(*aggregation)));
      s.aggregated_columns.push_back(std::move(column));
      continue;
    }
    auto& expression = value.at("expression");
    if (expression.has("variable")) {
      s.unifications.push_back({Json(expression), make_var_expr(s.names_allocator->alloc_variable())});
    }
    s.select.insert_or_assign(std::move(column), take(expression));
  }
}

template <typename Node>
void extract_table(Node& predicate, std::string name, RuleStructure& s) {
  std::string alias = s.names_allocator->alloc_table(name);
  s.tables.insert_or_assign(alias, std::move(name));
  auto* record = predicate.get("record");
  if (record == nullptr) return;
  for (auto& field : items_of(record->at("field_value"))) {
    const Json* except = field.get("except");
    // The rest-of-record argument stands for the whole row.
    std::string column = except != nullptr ? std::string(1, '*') : column_name(field.at("field"));
    Json expression = take(field.at("value").at("expression"));
    if (except != nullptr) {
      std::vector<std::string> names;
      for (const Json& item : except->as_array()) {
        names.push_back(item.is_int() ? std::to_string(item.as_int()) : std::string(item.as_str()));
      }
      s.except_columns[alias] = std::move(names);
      expression.set("__except_fields", *except);
      expression.set("__except_table", alias);
    }
    std::string variable = s.names_allocator->alloc_variable();
    s.add_variable_column(variable, alias, std::move(column));
    s.unifications.push_back({make_var_expr(std::move(variable)), std::move(expression)});
  }
}

template <typename Node>
void extract_unification(Node& unification, RuleStructure& s) {
  auto* left = unification.get("left_hand_side");
  if (left == nullptr) throw InternalError("unification missing left side");
  auto* right = unification.get("right_hand_side");
  if (right == nullptr) throw InternalError("unification missing right side");
  if (has_variable_deep(*left) || has_variable_deep(*right) || is_record_literal(*left) ||
      is_record_literal(*right)) {
    s.unifications.push_back({take(*left), take(*right)});
  } else if (*left != *right) {
    s.constraints.push_back(make_equality(take(*left), take(*right)));
  }
}

template <typename Node>
void extract_inclusion(Node& inclusion, RuleStructure& s) {
  Json list = take(inclusion.at("list"));
  Json element = take(inclusion.at("element"));
  const Json* call = list.is_object() ? list.get("call") : nullptr;
  const Json* called = call != nullptr && call->is_object() ? call->get("predicate_name") : nullptr;
  if (called != nullptr && called->is_string() && called->as_str() == "Container") {
    JsonArray fields;
    fields.push_back(expression_field("left", std::move(element)));
    fields.push_back(expression_field("right", std::move(list)));
    s.constraints.push_back(call_node("In", std::move(fields)));
    return;
  }
  std::string variable = s.names_allocator->alloc_variable();
  s.variable_columns[variable] = VariableColumn{"", variable};
  JsonArray fields;
  fields.push_back(expression_field(0, make_var_expr(variable)));
  s.unnestings.push_back({variable, std::move(list)});
  s.unifications.push_back({std::move(element), call_node("ValueOfUnnested", std::move(fields))});
}

}  // namespace

const std::set<std::string, std::less<>>& built_in_function_names() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> all;
    for (std::string_view engine : {"bigquery", "sqlite", "psql", "duckdb"}) {
      std::set<std::string> some = basis_functions_for_engine(engine);
      all.insert(some.begin(), some.end());
    }
    return all;
  }();
  return names;
}

Json aggregation_expression(const Json& aggregation) { return take_aggregation_expression(Json(aggregation)); }

Json take_aggregation_expression(Json&& aggregation) {
  if (Json* expression = aggregation.get("expression")) return std::move(*expression);
  // Combine expressions are parsed with the operator and its argument; they
  // read the same as a head aggregation rewritten into a call.
  std::string function = parser::aggregate_function_name(aggregation.at("operator").as_str());
  JsonArray fields;
  fields.push_back(expression_field(0, std::move(aggregation.at("argument"))));
  Json call = call_node(std::move(function), std::move(fields));
  if (Json* heritage = aggregation.get("expression_heritage")) call.set("expression_heritage", std::move(*heritage));
  return call;
}

void RuleStructure::add_variable_column(const std::string& variable, std::string alias, std::string column) {
  if (!sql_only) column_variables[{alias, column}] = variable;
  variable_columns[variable] = VariableColumn{std::move(alias), std::move(column)};
}

void inline_predicate_values_recursive(Json& node, JsonArray& conjuncts, NamesAllocator& allocator,
                                       const std::set<std::string, std::less<>>& built_ins) {
  // Post-order: the arguments of a call are inlined before the call itself,
  // so the numbers are drawn innermost first.
  struct Frame {
    Json* node;
    bool expanded;
  };
  std::vector<Frame> stack{{&node, false}};
  while (!stack.empty()) {
    Json* current = stack.back().node;
    if (!stack.back().expanded) {
      stack.back().expanded = true;
      if (current->is_array()) {
        JsonArray& items = current->as_array_mut();
        for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back({&*it, false});
      } else if (current->is_object()) {
        auto& entries = current->as_object_mut().entries();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
          const std::string_view key = it->first;
          if (key == "type" || key == "combine") continue;
          stack.push_back({&it->second, false});
        }
      }
      continue;
    }
    stack.pop_back();
    if (!current->is_object()) continue;
    Json* call = current->get("call");
    if (call == nullptr || !call->is_object()) continue;
    const Json* name = call->get("predicate_name");
    if (name == nullptr || !name->is_string() || built_ins.contains(name->as_str())) continue;
    std::string variable = allocator.alloc_variable();
    Json moved = std::move(*call);
    moved.at("record").at("field_value").push(expression_field("bralix_value", make_var_expr(variable)));
    conjuncts.push_back(obj({{"predicate", std::move(moved)}}));
    current->as_object_mut().erase("call");
    current->set("variable", obj({{"var_name", Json(std::move(variable))}}));
  }
}

namespace {

template <typename Node>
void extract_conjunct_from(Node& conjunct, RuleStructure& s) {
  if (auto* predicate = conjunct.get("predicate")) {
    std::string name(predicate->at("predicate_name").as_str());
    if (is_condition_name(name)) {
      s.constraints.push_back(object_of("call", take(*predicate)));
    } else {
      extract_table(*predicate, std::move(name), s);
    }
  } else if (auto* unification = conjunct.get("unification")) {
    extract_unification(*unification, s);
  } else if (auto* inclusion = conjunct.get("inclusion")) {
    extract_inclusion(*inclusion, s);
  } else if (conjunct.has("disjunction")) {
    throw CompileError("Disjunction is disallowed inside of aggregation and negation, please refactor.",
                       s.full_text);
  }
}

// The array under `key` of an object, or nothing; never throws.
const JsonArray* array_under(const Json* node, std::string_view key) {
  const Json* value = node != nullptr && node->is_object() ? node->get(key) : nullptr;
  return value != nullptr && value->is_array() ? &value->as_array() : nullptr;
}

const Json* object_under(const Json* node, std::string_view key) {
  const Json* value = node != nullptr && node->is_object() ? node->get(key) : nullptr;
  return value != nullptr && value->is_object() ? value : nullptr;
}

// Room for the output columns and for the pairs most rules make: one per
// head field and one per field of a predicate conjunct, or one per other
// conjunct. Only looks: a malformed rule fails later, where it did.
void reserve_parts(const Json& head, const Json* body, RuleStructure& s) {
  const JsonArray* head_fields = array_under(object_under(&head, "record"), "field_value");
  const size_t columns = head_fields != nullptr ? head_fields->size() : 0;
  size_t pairs = columns;
  if (const JsonArray* conjuncts = array_under(object_under(body, "conjunction"), "conjunct")) {
    for (const Json& conjunct : *conjuncts) {
      const JsonArray* fields = array_under(object_under(object_under(&conjunct, "predicate"), "record"), "field_value");
      pairs += fields != nullptr ? fields->size() : 1;
    }
  }
  s.select.reserve(columns);
  s.unifications.reserve(pairs);
}

// The part of extraction that only takes the rule apart: the same whether
// the rule is consumed or read.
template <typename Node>
void extract_parts(Node& rule, bool is_combine, RuleStructure& s) {
  if (auto* text = rule.get("full_text"); text != nullptr && text->is_string()) {
    s.full_text = std::string(text->as_str());
  }
  const Json* distinct = rule.get("distinct_denoted");
  s.distinct = distinct != nullptr && distinct->is_bool() && distinct->as_bool();

  auto& head = rule.at("head");
  reserve_parts(head, rule.get("body"), s);
  extract_head(head, s);

  if (auto* body = rule.get("body")) {
    for (auto& conjunct : items_of(body->at("conjunction").at("conjunct"))) extract_conjunct_from(conjunct, s);
  }

  // A combine expression aggregates its whole body into one value, so it is
  // distinct by nature even when the parser did not mark it.
  if (is_combine && !s.aggregated_columns.empty()) s.distinct = true;
  if (!s.aggregated_columns.empty() && !s.distinct) {
    throw CompileError("Aggregating predicate must be distinct denoted.", s.full_text);
  }
}

}  // namespace

void extract_conjunct(Json conjunct, RuleStructure& s) { extract_conjunct_from(conjunct, s); }

namespace {
// Extraction of a rule whose names are already reserved by `scan`.
RuleStructure extract_scanned_rule(Json rule, const RuleScan& scan, NamesAllocator& allocator,
                                   Vocabulary extra_vocabulary, bool sql_only);
}  // namespace

RuleStructure read_rule_structure(const Json& rule, NamesAllocator& allocator, Vocabulary extra_vocabulary,
                                  bool sql_only) {
  // Rules with combines or predicates used as values are rewritten before
  // they are taken apart; those are read from a copy.
  const RuleScan scan = scan_rule(rule, allocator);
  std::string name(rule.at("head").at("predicate_name").as_str());
  const bool is_combine = name == "Combine";
  if ((!is_combine && scan.has_combines) || scan.has_inlinable_call) {
    // The copy mentions the same names: the scan holds for it.
    return extract_scanned_rule(Json(rule), scan, allocator, std::move(extra_vocabulary), sql_only);
  }
  RuleStructure s;
  s.sql_only = sql_only;
  s.names_allocator = &allocator;
  s.extra_vocabulary = std::move(extra_vocabulary);
  s.this_predicate_name = std::move(name);
  extract_parts(rule, is_combine, s);
  return s;
}

RuleStructure extract_rule_structure_with_vocabulary(Json rule, NamesAllocator& allocator,
                                                     Vocabulary extra_vocabulary, bool sql_only) {
  // A rule made by the compiler (a combine expression) may already mention
  // internal names: the outer rule's variables and its decoration variable.
  // Fresh variables must not take them.
  const RuleScan scan = scan_rule(rule, allocator);
  return extract_scanned_rule(std::move(rule), scan, allocator, std::move(extra_vocabulary), sql_only);
}

namespace {

RuleStructure extract_scanned_rule(Json rule, const RuleScan& scan, NamesAllocator& allocator,
                                   Vocabulary extra_vocabulary, bool sql_only) {
  RuleStructure s;
  s.sql_only = sql_only;
  s.names_allocator = &allocator;
  s.extra_vocabulary = std::move(extra_vocabulary);

  s.this_predicate_name = std::string(rule.at("head").at("predicate_name").as_str());
  const bool is_combine = s.this_predicate_name == "Combine";
  // Without a combine expression there is nothing to disambiguate.
  if (!is_combine && scan.has_combines) {
    disambiguate_combines_recursive(rule, all_mentioned_variables(rule, false), allocator);
  }

  // Disambiguation renames variables only, so the scan's answer on predicate
  // values still holds; most rules have none and skip the rewriting walk.
  if (scan.has_inlinable_call) {
    JsonArray inlined;
    inline_predicate_values_recursive(rule, inlined, allocator, built_in_function_names());
    if (!inlined.empty()) {
      JsonArray& conjuncts = body_conjuncts(rule);
      for (Json& conjunct : inlined) conjuncts.push_back(std::move(conjunct));
    }
  }

  // The rule is ours: its parts (and its text) are taken over.
  extract_parts(rule, is_combine, s);
  return s;
}

}  // namespace

std::vector<std::pair<std::string, Json>> collect_record_assignments(const Json& record_literal, const Json& base,
                                                                     const VarSet& a, const VarSet& b) {
  std::vector<std::pair<std::string, Json>> out;
  struct Frame {
    const JsonArray* fields;
    size_t next;
    Json base;
  };
  std::vector<Frame> stack;
  stack.push_back({&record_literal.at("record").at("field_value").as_array(), 0, base});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.fields->size()) {
      stack.pop_back();
      continue;
    }
    const Json& field = (*top.fields)[top.next++];
    const Json& name = field.at("field");
    // A positional field (the parser allows them in record literals too)
    // names no column of the base: it gives no assignment, and the literal
    // stays compared as a whole, as a record that cannot be split.
    if (!name.is_string()) continue;
    const Json& value = field.at("value").at("expression");
    if (std::optional<std::string> variable = extract_var_name(value)) {
      if (a.contains(*variable) && !b.contains(*variable)) {
        out.emplace_back(std::move(*variable), make_subscript(top.base, std::string(name.as_str())));
      }
    } else if (is_record_literal(value)) {
      Json nested_base = make_subscript(top.base, std::string(name.as_str()));
      stack.push_back({&value.at("record").at("field_value").as_array(), 0, std::move(nested_base)});
    }
  }
  return out;
}

}  // namespace velorin::compiler
