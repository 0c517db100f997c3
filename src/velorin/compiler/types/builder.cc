// Types graph construction from rule nodes. Nodes are identified by their
// text, so all rules of one predicate share their variable and column nodes.
#include "velorin/compiler/types/builder.h"

#include <algorithm>
#include <optional>

namespace velorin::compiler::type_inference {

namespace {

// The column a record entry fills: a named field, or "col" + position for a
// positional one; entries with any other "field" take no part in typing.
std::optional<std::string> field_name(const Json& entry) {
  const Json* field = entry.get("field");
  if (field == nullptr) return std::nullopt;
  if (field->is_string()) return std::string(field->as_str());
  if (field->is_int()) return "col" + std::to_string(field->as_int());
  return std::nullopt;
}

const JsonArray& field_values(const Json& call_or_record) {
  return call_or_record.at("record").at("field_value").as_array();
}

bool has_field_name(const Json& entry) {
  const Json* field = entry.get("field");
  return field != nullptr && (field->is_string() || field->is_int());
}

Bounds widen(Bounds a, Bounds b) { return {std::min(a.first, b.first), std::max(a.second, b.second)}; }

[[gnu::noinline]] void connect(TypesGraph& graph, EdgeKind kind, const Expression& left, const Expression& right,
                               Bounds bounds) {
  graph.connect(Edge(kind, left, right, bounds));
}

// The edges of one call argument: it has the type of the column it fills,
// and the column belongs to the call's value node.
[[gnu::noinline]] void link_argument(TypesGraph& graph, std::string_view name, const Json& entry, int64_t n,
                                     const Expression& value, const Expression& argument, Bounds bounds) {
  Expression column = Expression::predicate_addressing(std::string(name), *field_name(entry), n);
  graph.connect(Edge(EdgeKind::Equality, argument, column, bounds));
  graph.connect(Edge(EdgeKind::CallField, value, std::move(column), bounds));
}

// A later duplicate field replaces an earlier one.
[[gnu::noinline]] void store_field(Expression::Fields& fields, const Json& entry, Expression value) {
  fields.insert_or_assign(*field_name(entry), std::move(value));
}

int64_t int_or_zero(const Json* value) { return value != nullptr && value->is_int() ? value->as_int() : 0; }

}  // namespace

Bounds get_bounds_from_value(const Json* node) {
  if (node == nullptr || !node->is_object()) return {0, 0};
  return {int_or_zero(node->get("start")), int_or_zero(node->get("stop"))};
}

std::map<std::string, TypesGraph> TypesGraphBuilder::run(const Json& program) {
  const JsonArray& rules = program.at("rule").as_array();
  std::vector<const Json*> pointers;
  pointers.reserve(rules.size());
  for (const Json& rule : rules) pointers.push_back(&rule);
  return run_rules(pointers);
}

std::map<std::string, TypesGraph> TypesGraphBuilder::run_rules(const std::vector<const Json*>& rules) {
  call_counts_.clear();
  cache_.clear();
  if_counter_ = 0;
  std::map<std::string, TypesGraph> result;
  TypesGraph rule_graph;
  for (const Json* rule : rules) {
    convert_rule(*rule, rule_graph);
    TypesGraph& graph = result[std::string(rule->at("head").at("predicate_name").as_str())];
    for (Edge& edge : rule_graph.take_edges()) graph.connect(std::move(edge));
  }
  return result;
}

void TypesGraphBuilder::convert_rule(const Json& rule, TypesGraph& graph) {
  const Json& head = rule.at("head");
  const std::string_view name = head.at("predicate_name").as_str();
  const int64_t n = calls_of(name);
  for (const Json& entry : field_values(head)) {
    std::optional<std::string> field = field_name(entry);
    if (!field) continue;
    Expression column = get_or_cache(Expression::predicate_addressing(std::string(name), std::move(*field), n));
    const Json& value = entry.at("value");
    const Json* aggregation = value.get("aggregation");
    Converted converted =
        convert_expression(aggregation != nullptr ? aggregation->at("expression") : value.at("expression"), graph);
    connect(graph, EdgeKind::Equality, column, converted.expression, converted.bounds);
  }

  const Json* body = rule.get("body");
  if (body == nullptr) return;
  for (const Json& conjunct : body->at("conjunction").at("conjunct").as_array()) {
    if (const Json* unification = conjunct.get("unification")) {
      Converted left = convert_expression(unification->at("left_hand_side"), graph);
      Converted right = convert_expression(unification->at("right_hand_side"), graph);
      connect(graph, EdgeKind::Equality, left.expression, right.expression, {left.bounds.first, right.bounds.second});
    } else if (const Json* inclusion = conjunct.get("inclusion")) {
      Converted list = convert_expression(inclusion->at("list"), graph);
      Converted element = convert_expression(inclusion->at("element"), graph);
      connect(graph, EdgeKind::ListMember, list.expression, element.expression,
              {list.bounds.first, element.bounds.second});
    } else if (const Json* predicate = conjunct.get("predicate")) {
      const std::string_view called = predicate->at("predicate_name").as_str();
      // Unlike a call inside an expression, a body call's value node is not
      // cached; it starts with the same type either way.
      const Expression value = Expression::predicate_addressing(std::string(called), "bralix_value", calls_of(called));
      fill_fields(called, *predicate, value, get_bounds_from_value(predicate), graph);
      count_call(called);
    }
  }
}

TypesGraphBuilder::Converted TypesGraphBuilder::convert_expression(const Json& node, TypesGraph& graph) {
  const JsonObject& object = node.as_object();
  if (const Json* literal = object.find("literal")) {
    if (const Json* list = literal->as_object().find("the_list")) return convert_list(node, *list, graph);
    return convert_leaf(node);
  }
  if (object.contains("variable")) return convert_leaf(node);
  if (object.contains("call")) return convert_call(node, graph);
  if (object.contains("subscript")) return convert_subscript(node, graph);
  if (object.contains("record")) return convert_record(node, graph);
  if (object.contains("implication")) return convert_implication(node, graph);
  return convert_leaf(node);
}

TypesGraphBuilder::Converted TypesGraphBuilder::convert_leaf(const Json& node) {
  const Bounds bounds = get_bounds_from_value(&node);
  if (const Json* literal = node.get("literal")) {
    const JsonObject& kind = literal->as_object();
    if (kind.contains("the_string")) return {Expression::string_literal(), bounds};
    if (kind.contains("the_number")) return {Expression::number_literal(), bounds};
    if (kind.contains("the_bool")) return {Expression::boolean_literal(), bounds};
    if (kind.contains("the_null")) return {Expression::null_literal(), bounds};
  } else if (const Json* variable = node.get("variable")) {
    const Json& var_name = variable->at("var_name");
    std::string name = var_name.is_int() ? std::to_string(var_name.as_int()) : std::string(var_name.as_str());
    return {get_or_cache(Expression::variable(std::move(name))), bounds};
  }
  // Predicate literals, combines and other shapes carry no type information.
  return {Expression::variable("_unknown"), bounds};
}

TypesGraphBuilder::Converted TypesGraphBuilder::convert_list(const Json& node, const Json& list, TypesGraph& graph) {
  std::vector<Expression> elements;
  const JsonArray& items = list.at("element").as_array();
  elements.reserve(items.size());
  for (const Json& item : items) elements.push_back(convert_expression(item, graph).expression);
  return {Expression::list_literal(std::move(elements)), get_bounds_from_value(&node)};
}

TypesGraphBuilder::Converted TypesGraphBuilder::convert_call(const Json& node, TypesGraph& graph) {
  const Json& call = node.at("call");
  const std::string_view name = call.at("predicate_name").as_str();
  Expression value = call_value(name);
  const Bounds bounds = fill_fields(name, call, value, get_bounds_from_value(&node), graph);
  count_call(name);
  return {std::move(value), bounds};
}

Expression TypesGraphBuilder::call_value(std::string_view name) {
  return get_or_cache(Expression::predicate_addressing(std::string(name), "bralix_value", calls_of(name)));
}

void TypesGraphBuilder::count_call(std::string_view name) { ++call_counts_[std::string(name)]; }

Bounds TypesGraphBuilder::fill_fields(std::string_view name, const Json& call, const Expression& value, Bounds bounds,
                                      TypesGraph& graph) {
  // Read before the arguments: a nested call of the same predicate counts
  // itself while they are converted.
  const int64_t n = calls_of(name);
  for (const Json& entry : field_values(call)) {
    if (!has_field_name(entry)) continue;
    Converted argument = convert_expression(entry.at("value").at("expression"), graph);
    link_argument(graph, name, entry, n, value, argument.expression, argument.bounds);
    bounds = widen(bounds, argument.bounds);
  }
  return bounds;
}

TypesGraphBuilder::Converted TypesGraphBuilder::convert_record(const Json& node, TypesGraph& graph) {
  Expression::Fields fields;
  for (const Json& entry : node.at("record").at("field_value").as_array()) {
    if (!has_field_name(entry)) continue;
    Converted value = convert_expression(entry.at("value").at("expression"), graph);
    store_field(fields, entry, std::move(value.expression));
  }
  return {Expression::record_literal(std::move(fields)), get_bounds_from_value(&node)};
}

TypesGraphBuilder::Converted TypesGraphBuilder::convert_subscript(const Json& node, TypesGraph& graph) {
  const Json& subscript = node.at("subscript");
  Converted base = convert_expression(subscript.at("record"), graph);
  const Bounds bounds = get_bounds_from_value(&node);
  Expression addressing = subscript_value(base.expression, subscript);
  connect(graph, EdgeKind::Subscript, base.expression, addressing, {base.bounds.first, bounds.second});
  return {std::move(addressing), bounds};
}

Expression TypesGraphBuilder::subscript_value(const Expression& base, const Json& subscript) {
  std::string field(subscript.at("subscript").at("literal").at("the_symbol").at("symbol").as_str());
  return get_or_cache(Expression::subscript_addressing(base, std::move(field)));
}

TypesGraphBuilder::Converted TypesGraphBuilder::convert_implication(const Json& node, TypesGraph& graph) {
  const Json& implication = node.at("implication");
  const Bounds bounds = get_bounds_from_value(&node);
  const Expression result = if_node();
  Converted otherwise = convert_expression(implication.at("otherwise"), graph);
  connect(graph, EdgeKind::Equality, result, otherwise.expression, {bounds.first, otherwise.bounds.second});
  for (const Json& branch : implication.at("if_then").as_array()) {
    convert_expression(branch.at("condition"), graph);
    Converted consequence = convert_expression(branch.at("consequence"), graph);
    connect(graph, EdgeKind::Equality, result, consequence.expression, {bounds.first, consequence.bounds.second});
  }
  return {result, bounds};
}

Expression TypesGraphBuilder::if_node() {
  // Each if-then-else of a run is its own node.
  Expression node = get_or_cache(Expression::variable("_IfNode" + std::to_string(if_counter_)));
  ++if_counter_;
  return node;
}

int64_t TypesGraphBuilder::calls_of(std::string_view name) const {
  auto it = call_counts_.find(std::string(name));
  return it == call_counts_.end() ? 0 : it->second;
}

Expression TypesGraphBuilder::get_or_cache(Expression expression) {
  auto it = cache_.find(expression.id());
  if (it != cache_.end()) return it->second;
  cache_.emplace(expression.id(), expression);  // the key points into the stored copy's shared node
  return expression;
}

}  // namespace velorin::compiler::type_inference
