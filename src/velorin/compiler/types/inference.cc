// Fixed-point narrowing over the flattened edges of the types graphs.
#include "velorin/compiler/types/inference.h"

#include <numeric>
#include <unordered_set>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/types/builder.h"

namespace velorin::compiler::type_inference {

namespace {

enum class Outcome { Unchanged, Changed, Failed };

Outcome narrow_equality(Edge& edge, std::optional<TypeInferenceError>& error) {
  TypeResult result = intersect(edge.left.type(), edge.right.type(), edge.bounds);
  if (!result.ok()) {
    error = std::move(result).error();
    return Outcome::Failed;
  }
  Type type = std::move(result).type();
  Outcome outcome = Outcome::Unchanged;
  // A fixed-type literal ignores set_type, so an edge from null to a typed
  // expression reports a change on every pass; the pass limit ends that.
  if (type != edge.left.type()) {
    outcome = Outcome::Changed;
    edge.left.set_type(type);
  }
  if (type != edge.right.type()) {
    outcome = Outcome::Changed;
    edge.right.set_type(std::move(type));
  }
  return outcome;
}

Outcome narrow_list_member(Edge& edge, std::optional<TypeInferenceError>& error) {
  if (edge.left.type().is_any()) {
    edge.left.set_type(Type::list(Type::any()));
    return Outcome::Changed;
  }
  TypeResult result = intersect_list_element(edge.left.type(), edge.right.type(), edge.bounds);
  if (!result.ok()) {
    error = std::move(result).error();
    return Outcome::Failed;
  }
  Type element = std::move(result).type();
  Outcome outcome = Outcome::Unchanged;
  if (element != edge.right.type()) {
    outcome = Outcome::Changed;
    edge.right.set_type(element);
  }
  Type list = Type::list(std::move(element));
  if (list != edge.left.type()) {
    outcome = Outcome::Changed;
    edge.left.set_type(std::move(list));
  }
  return outcome;
}

Outcome narrow_subscript(Edge& edge, std::optional<TypeInferenceError>& error) {
  const Type& record = edge.left.type();
  if (record.is_any()) {
    // The field itself is added on a later pass.
    edge.left.set_type(Type::open_record());
    return Outcome::Changed;
  }
  if (!record.is_record() || edge.right.kind() != Expression::Kind::SubscriptAddressing) return Outcome::Unchanged;
  const bool open = record.is_open();
  const std::string& field = edge.right.field();
  Type::Fields fields = record.fields();
  auto it = fields.find(field);
  if (it == fields.end()) {
    fields.emplace(field, edge.right.type());
  } else {
    TypeResult result = intersect(edge.right.type(), it->second, edge.bounds);
    if (!result.ok()) {
      error = std::move(result).error();
      return Outcome::Failed;
    }
    if (result.type() == it->second) return Outcome::Unchanged;
    it->second = std::move(result).type();
  }
  edge.left.set_type(Type::record(std::move(fields), open));
  return Outcome::Changed;
}

Outcome narrow(Edge& edge, std::optional<TypeInferenceError>& error) {
  switch (edge.kind) {
    case EdgeKind::Equality: return narrow_equality(edge, error);
    case EdgeKind::ListMember: return narrow_list_member(edge, error);
    case EdgeKind::Subscript: return narrow_subscript(edge, error);
    case EdgeKind::CallField: return Outcome::Unchanged;
  }
  return Outcome::Unchanged;
}

}  // namespace

TypeInference::TypeInference(std::map<std::string, TypesGraph> graphs) : graphs_(std::move(graphs)) {
  for (const auto& [name, graph] : graphs_) {
    for (Edge& edge : graph.to_edges_vec()) edges_.emplace_back(name, std::move(edge));
  }
  for (uint32_t i = 0; i < edges_.size(); ++i) {
    const Edge& edge = edges_[i].second;
    for (bool right : {false, true}) {
      const Expression& end = right ? edge.right : edge.left;
      if (end.kind() == Expression::Kind::PredicateAddressing) columns_[end.predicate()].emplace_back(i, right);
    }
  }
}

std::optional<TypeInferenceError> TypeInference::infer() {
  passes_ = 0;
  if (edges_.empty()) return std::nullopt;
  // An edge's rule reads and writes only that edge's own copies, so an edge
  // that went through a pass unchanged (and without error) would do so on
  // every later pass: each pass visits, in edge order, only the edges that
  // changed in the previous one. Outcomes are those of visiting every edge.
  std::vector<uint32_t> active(edges_.size());
  std::iota(active.begin(), active.end(), 0u);
  std::vector<uint32_t> changed;
  std::optional<TypeInferenceError> error;
  while (true) {
    ++passes_;
    changed.clear();
    for (uint32_t index : active) {
      switch (narrow(edges_[index].second, error)) {
        case Outcome::Failed: return error;
        case Outcome::Changed: changed.push_back(index); break;
        case Outcome::Unchanged: break;
      }
    }
    if (changed.empty() || passes_ >= kMaxInferencePasses) return std::nullopt;
    active.swap(changed);
  }
}

ColumnTypes TypeInference::get_predicate_types(std::string_view name) const {
  ColumnTypes types;
  auto it = columns_.find(std::string(name));
  if (it == columns_.end()) return types;
  for (const auto& [index, right] : it->second) {
    const Edge& edge = edges_[index].second;
    const Expression& column = right ? edge.right : edge.left;
    types.insert_or_assign(column.field(), column.type());
  }
  return types;
}

PredicateTypes run_typechecker(const std::vector<const Json*>& rules) {
  TypesGraphBuilder builder;
  TypeInference inference(builder.run_rules(rules));
  if (std::optional<TypeInferenceError> error = inference.infer())
    throw CompileError("Type inference error: " + error->to_string());
  PredicateTypes result;
  std::unordered_set<std::string_view> queried;
  for (const Json* rule : rules) {
    std::string_view name = rule->at("head").at("predicate_name").as_str();
    if (name.starts_with('@') || !queried.insert(name).second) continue;
    ColumnTypes types = inference.get_predicate_types(name);
    if (!types.empty()) result.emplace(std::string(name), std::move(types));
  }
  return result;
}

GraphMentions TypeInference::column_mentions() const {
  GraphMentions mentions;
  for (const auto& [graph, edge] : edges_) {
    std::vector<ColumnMention>* list = nullptr;
    for (bool right : {false, true}) {
      const Expression& end = right ? edge.right : edge.left;
      if (end.kind() != Expression::Kind::PredicateAddressing) continue;
      if (list == nullptr) list = &mentions[graph];
      list->push_back(ColumnMention{end.predicate(), end.field(), end.type()});
    }
  }
  return mentions;
}

std::optional<GraphMentions> fixed_rules_mentions(const std::vector<const Json*>& rules) {
  TypesGraphBuilder builder;
  TypeInference inference(builder.run_rules(rules));
  if (inference.infer()) return std::nullopt;
  return inference.column_mentions();
}

PredicateTypes run_typechecker(const std::vector<const Json*>& rules, const std::vector<const Json*>& fixed,
                               const GraphMentions* fixed_mentions) {
  auto head = [](const Json* rule) { return rule->at("head").at("predicate_name").as_str(); };
  std::unordered_set<std::string_view> fixed_heads;
  for (const Json* rule : fixed) fixed_heads.insert(head(rule));
  bool shared = fixed_mentions == nullptr;
  for (const Json* rule : rules) shared = shared || fixed_heads.count(head(rule)) > 0;
  if (shared) {
    std::vector<const Json*> all(rules);
    all.insert(all.end(), fixed.begin(), fixed.end());
    return run_typechecker(all);
  }

  TypesGraphBuilder builder;
  TypeInference inference(builder.run_rules(rules));
  if (std::optional<TypeInferenceError> error = inference.infer())
    throw CompileError("Type inference error: " + error->to_string());
  const GraphMentions own = inference.column_mentions();

  std::unordered_set<std::string_view> queried;
  for (const auto* list : {&rules, &fixed})
    for (const Json* rule : *list)
      if (!head(rule).starts_with('@')) queried.insert(head(rule));
  // The last mention of a column in graph-name order wins, as in one run.
  PredicateTypes result;
  auto apply = [&](const std::vector<ColumnMention>& mentions) {
    for (const ColumnMention& mention : mentions) {
      if (!queried.count(mention.predicate)) continue;
      auto it = result.find(mention.predicate);
      if (it == result.end()) it = result.emplace(mention.predicate, ColumnTypes{}).first;
      it->second.insert_or_assign(mention.field, mention.type);
    }
  };
  auto a = own.begin();
  auto b = fixed_mentions->begin();
  while (a != own.end() || b != fixed_mentions->end()) {
    if (b == fixed_mentions->end() || (a != own.end() && a->first < b->first)) {
      apply((a++)->second);
    } else {
      apply((b++)->second);
    }
  }
  return result;
}

PredicateTypes run_typechecker(const std::vector<std::pair<std::string, Json>>& named_rules) {
  std::vector<const Json*> rules;
  rules.reserve(named_rules.size());
  for (const auto& named : named_rules) rules.push_back(&named.second);
  return run_typechecker(rules);
}

PredicateTypes run_typechecker(const JsonArray& rules) {
  std::vector<const Json*> pointers;
  pointers.reserve(rules.size());
  for (const Json& rule : rules) pointers.push_back(&rule);
  return run_typechecker(pointers);
}

}  // namespace velorin::compiler::type_inference
