// The recursion checks.
#include "velorin/verifier/recursion.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>

namespace velorin::verifier {

namespace {

constexpr std::string_view kAuxSuffix = "_MultBodyAggAux";

// An aggregated head field has no argument expression; it stands for a
// value no call argument can equal.
const Json kNoExpression;

// The rules of each graph node, in rule order (predicates outside the graph
// are never in a recursive component).
using Groups = std::vector<std::vector<const Json*>>;

Groups group_by_head(const RuleList& rules, const DepGraph& graph) {
  Groups groups(graph.size());
  for (const Json* rule : rules) {
    std::string_view name = head_predicate(*rule);
    if (is_annotation_name(name)) continue;
    if (auto node = graph.find(name)) groups[*node].push_back(rule);
  }
  return groups;
}

// A rule is a base case of a component when nothing it uses is a member.
bool is_base_case(const Json& rule, const DependencyAnalysis& analysis, uint32_t component) {
  const Json* body = rule.get("body");
  if (body == nullptr) return true;
  std::set<std::string_view> used;
  collect_body_predicates(*body, used);
  for (std::string_view name : used) {
    auto node = analysis.graph.find(name);
    if (node && analysis.components.of_node[*node] == component) return false;
  }
  return true;
}

// The predicate a `@Recursive` annotation names by its first argument.
std::optional<std::string> annotated_name(const Json& rule) {
  const JsonArray* entries = record_entries(rule.at("head").get("record"));
  if (entries == nullptr || entries->empty()) return std::nullopt;
  const Json* e = entry_expression(entries->front());
  if (e == nullptr) return std::nullopt;
  if (const Json* literal = e->get("literal")) {
    if (const Json* predicate = literal->get("the_predicate"))
      return std::string(predicate->at("predicate_name").as_str());
  } else if (const Json* variable = e->get("variable")) {
    return var_name_text(*variable);
  } else if (const Json* call = e->get("call")) {
    return std::string(call->at("predicate_name").as_str());
  }
  return std::nullopt;
}

}  // namespace

std::string RecursionError::message() const {
  switch (kind) {
    case Kind::NoBaseCase: return "Recursive predicate '" + name + "' has no base case";
    case Kind::TrivialInfiniteLoop: return "Trivial infinite loop: '" + name + "' calls itself with same arguments";
    case Kind::MissingRecursiveAnnotation: return "Recursive predicate '" + name + "' missing @Recursive annotation";
  }
  return {};
}

bool operator==(const ArgRepr& a, const ArgRepr& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const std::string* name = std::get_if<std::string>(&a.value)) return *name == std::get<std::string>(b.value);
  return *std::get<const Json*>(a.value) == *std::get<const Json*>(b.value);
}

ArgRepr expr_to_repr(const Json* expression) {
  if (expression == nullptr) return {&kNoExpression};
  if (const Json* variable = expression->get("variable")) return {var_name_text(*variable)};
  return {expression};
}

std::vector<ArgRepr> argument_reprs(const Json& call) {
  std::vector<ArgRepr> reprs;
  if (const JsonArray* entries = record_entries(call.get("record"))) {
    reprs.reserve(entries->size());
    for (const Json& entry : *entries) reprs.push_back(expr_to_repr(entry_expression(entry)));
  }
  return reprs;
}

void collect_body_predicates(const Json& proposition, std::set<std::string_view>& out) {
  std::vector<const Json*> pending{&proposition};
  while (!pending.empty()) {
    const JsonArray* list = conjuncts_of(pending.back());
    pending.pop_back();
    if (list == nullptr) continue;
    for (const Json& c : *list) {
      if (const Json* predicate = c.get("predicate")) {
        out.insert(predicate->at("predicate_name").as_str());
      } else if (const Json* d = c.get("disjunction")) {
        if (const JsonArray* disjuncts = array_or_null(d->get("disjunct"))) {
          for (const Json& p : *disjuncts) pending.push_back(&p);
        }
      } else if (const Json* u = c.get("unification")) {
        const Json* rhs = u->get("right_hand_side");
        if (rhs == nullptr) continue;
        if (const Json* call = rhs->get("call")) {
          out.insert(call->at("predicate_name").as_str());
        } else if (const Json* combine = rhs->get("combine")) {
          if (const Json* body = combine->get("body")) pending.push_back(body);
        }
      }
    }
  }
}

bool has_identical_self_call(const Json& proposition, std::string_view name, const std::vector<ArgRepr>& head_args) {
  std::vector<const Json*> pending{&proposition};
  while (!pending.empty()) {
    const JsonArray* list = conjuncts_of(pending.back());
    pending.pop_back();
    if (list == nullptr) continue;
    for (const Json& c : *list) {
      if (const Json* predicate = c.get("predicate")) {
        if (predicate->at("predicate_name").as_str() == name && argument_reprs(*predicate) == head_args) return true;
      } else if (const Json* d = c.get("disjunction")) {
        if (const JsonArray* disjuncts = array_or_null(d->get("disjunct"))) {
          for (const Json& p : *disjuncts) pending.push_back(&p);
        }
      }
    }
  }
  return false;
}

std::vector<RecursionError> check_recursion(const RuleList& rules, const DependencyAnalysis& analysis) {
  std::vector<RecursionError> errors;
  const DepGraph& graph = analysis.graph;
  const Groups groups = group_by_head(rules, graph);

  const auto& components = analysis.components.list;
  for (uint32_t c = 0; c < components.size(); ++c) {
    if (!analysis.components.recursive[c]) continue;
    bool has_base = false;
    for (DepGraph::NodeId member : components[c]) {
      for (const Json* rule : groups[member]) {
        if (is_base_case(*rule, analysis, c)) {
          has_base = true;
          break;
        }
      }
      if (has_base) break;
    }
    if (has_base) continue;
    for (DepGraph::NodeId member : components[c]) {
      if (!groups[member].empty()) {
        errors.push_back({RecursionError::Kind::NoBaseCase, std::string(graph.name(member))});
      }
    }
  }

  for (const Json* rule : rules) {
    std::string_view name = head_predicate(*rule);
    const Json* body = rule->get("body");
    if (is_annotation_name(name) || body == nullptr) continue;
    if (has_identical_self_call(*body, name, argument_reprs(rule->at("head")))) {
      errors.push_back({RecursionError::Kind::TrivialInfiniteLoop, std::string(name)});
    }
  }
  return errors;
}

std::vector<RecursionError> check_recursion(const RuleList& rules) {
  return check_recursion(rules, analyse_dependencies(rules));
}

std::vector<RecursionError> check_unbounded_recursion(const RuleList& all_rules, const RuleList& rules,
                                                      const DependencyAnalysis& analysis) {
  std::vector<std::string> annotated;
  for (const Json* rule : all_rules) {
    if (head_predicate(*rule) != "@Recursive") continue;
    if (auto name = annotated_name(*rule)) annotated.push_back(std::move(*name));
  }
  std::sort(annotated.begin(), annotated.end());
  auto is_annotated = [&annotated](std::string_view name) {
    return std::binary_search(annotated.begin(), annotated.end(), name, std::less<>());
  };

  // Built-ins and undefined predicates never need an annotation.
  const DepGraph& graph = analysis.graph;
  std::vector<bool> candidate(graph.size(), false);
  for (const Json* rule : rules) {
    std::string_view name = head_predicate(*rule);
    if (is_annotation_name(name)) continue;
    auto node = graph.find(name);
    if (node && analysis.components.is_recursive_node(*node)) candidate[*node] = true;
  }

  // Node numbers follow ascending byte order of the names.
  std::vector<RecursionError> errors;
  std::unordered_set<std::string_view> reported;
  for (DepGraph::NodeId node = 0; node < graph.size(); ++node) {
    if (!candidate[node]) continue;
    std::string_view name = graph.name(node);
    std::string_view base = name;
    if (name.size() > kAuxSuffix.size() && name.ends_with(kAuxSuffix)) base.remove_suffix(kAuxSuffix.size());
    if (is_annotated(name) || is_annotated(base)) continue;
    if (reported.insert(base).second) {
      errors.push_back({RecursionError::Kind::MissingRecursiveAnnotation, std::string(base)});
    }
  }
  return errors;
}

std::vector<RecursionError> check_unbounded_recursion(const RuleList& all_rules, const RuleList& rules) {
  return check_unbounded_recursion(all_rules, rules, analyse_dependencies(rules));
}

}  // namespace velorin::verifier
