// The arity check over definitions and calls.
#include "velorin/verifier/arity.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velorin::verifier {

namespace {

// Operators, aggregations and common built-in functions: their calls are
// never compared with a definition.
constexpr std::array<std::string_view, 49> kAritySkipList = {
    ">",      "<",         ">=",          "<=",      "==",        "!=",          "<>",
    "IsNull", "!",         "Sum",         "Count",   "Min",       "Max",         "Avg",
    "List",   "Array",     "ArrayConcat", "Range",   "If",        "Cast",        "ToString",
    "ToInt",  "ToFloat",   "Abs",         "Floor",   "Ceil",      "Round",       "Sqrt",
    "Log",    "Exp",       "Pow",         "Length",  "Substr",    "Concat",      "Upper",
    "Lower",  "Trim",      "Split",       "Join",    "Replace",   "RegexpMatch", "RegexpExtract",
    "Date",   "Timestamp", "DateDiff",    "DateAdd", "JsonParse", "JsonExtract", "JsonArray"};

bool in_skip_list(std::string_view name) {
  return std::find(kAritySkipList.begin(), kAritySkipList.end(), name) != kAritySkipList.end();
}

// What the definitions of one predicate allow: the union of their named
// fields and the largest positional count.
struct PredicateShape {
  std::vector<std::string_view> named;  // ascending and each once after `finish`
  size_t positional = 0;

  void add(FieldShape&& head) {
    positional = std::max(positional, head.positional);
    named.insert(named.end(), head.named.begin(), head.named.end());
  }
  void finish() {
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
  }
  bool has_field(std::string_view field) const { return std::binary_search(named.begin(), named.end(), field); }
};

using Shapes = std::unordered_map<std::string_view, PredicateShape>;

void check_call_shape(std::string_view name, const Json& call, const PredicateShape& shape,
                      std::vector<ArityError>& errors) {
  FieldShape used = field_shape(call);
  if (used.positional > 0 && used.positional != shape.positional) {
    errors.push_back({ArityMismatch{std::string(name), shape.positional, used.positional}});
  }
  for (std::string_view column : used.named) {
    if (!shape.has_field(column)) errors.push_back({UnknownColumn{std::string(column), std::string(name)}});
  }
}

void check_call(const Json& call, const Shapes& shapes, std::vector<ArityError>& errors) {
  std::string_view name = call.at("predicate_name").as_str();
  if (is_annotation_name(name) || in_skip_list(name)) return;
  // Predicates no rule defines (built-ins, outside tables) are not checked.
  auto it = shapes.find(name);
  if (it != shapes.end()) check_call_shape(name, call, it->second, errors);
}

// Calls of a proposition in conjunct order, descending into disjunctions and
// into the bodies of combines on either side of a unification (right side
// first). Depth-first with an explicit stack, children pushed in reverse so
// they come off in order.
void collect_usage_errors(const Json& body, const Shapes& shapes, std::vector<ArityError>& errors) {
  enum class Item { Proposition, Expression, Call };
  std::vector<std::pair<Item, const Json*>> stack{{Item::Proposition, &body}};
  while (!stack.empty()) {
    auto [item, node] = stack.back();
    stack.pop_back();
    if (item == Item::Call) {
      check_call(*node, shapes, errors);
      continue;
    }
    if (item == Item::Expression) {
      if (const Json* call = node->get("call")) {
        check_call(*call, shapes, errors);
      } else if (const Json* combine = node->get("combine")) {
        if (const Json* combine_body = combine->get("body")) stack.emplace_back(Item::Proposition, combine_body);
      }
      continue;
    }
    const JsonArray* list = conjuncts_of(node);
    if (list == nullptr) continue;
    for (auto c = list->rbegin(); c != list->rend(); ++c) {
      if (const Json* predicate = c->get("predicate")) {
        stack.emplace_back(Item::Call, predicate);
      } else if (const Json* d = c->get("disjunction")) {
        if (const JsonArray* disjuncts = array_or_null(d->get("disjunct"))) {
          for (auto p = disjuncts->rbegin(); p != disjuncts->rend(); ++p) stack.emplace_back(Item::Proposition, &*p);
        }
      } else if (const Json* u = c->get("unification")) {
        if (const Json* lhs = u->get("left_hand_side")) stack.emplace_back(Item::Expression, lhs);
        if (const Json* rhs = u->get("right_hand_side")) stack.emplace_back(Item::Expression, rhs);
      }
    }
  }
}

}  // namespace

std::string ArityError::message() const {
  struct Visitor {
    std::string operator()(const InconsistentArity& e) const {
      return "Predicate '" + e.name + "' defined with inconsistent arities: " + std::to_string(e.first) + " and " +
             std::to_string(e.other);
    }
    std::string operator()(const ArityMismatch& e) const {
      return "Arity mismatch for '" + e.name + "': expected " + std::to_string(e.expected) + " arguments, got " +
             std::to_string(e.got);
    }
    std::string operator()(const UnknownColumn& e) const {
      return "Unknown column '" + e.column + "' for predicate '" + e.name + "'";
    }
  };
  return std::visit(Visitor{}, value);
}

FieldShape field_shape(const Json& node) {
  FieldShape shape;
  const JsonArray* entries = record_entries(node.get("record"));
  if (entries == nullptr) return shape;
  for (const Json& entry : *entries) {
    const Json* field = entry.get("field");
    if (field == nullptr) continue;
    if (field->is_string()) {
      // The rest of a record («..r», field "*") stands for whatever columns
      // the other arguments leave over; it names no column of its own.
      if (field->as_str() != "*") shape.named.push_back(field->as_str());
    } else if (field->is_int()) {
      ++shape.positional;
    }
  }
  std::sort(shape.named.begin(), shape.named.end());
  shape.named.erase(std::unique(shape.named.begin(), shape.named.end()), shape.named.end());
  return shape;
}

std::vector<ArityError> check_arity(const RuleList& rules) {
  std::vector<ArityError> errors;

  // Every rule is compared with the first rule of its predicate only.
  std::unordered_map<std::string_view, size_t> first_arity;
  for (const Json* rule : rules) {
    std::string_view name = head_predicate(*rule);
    if (is_annotation_name(name)) continue;
    const JsonArray* entries = record_entries(rule->at("head").get("record"));
    size_t arity = entries == nullptr ? 0 : entries->size();
    auto [it, inserted] = first_arity.emplace(name, arity);
    if (!inserted && it->second != arity) errors.push_back({InconsistentArity{std::string(name), it->second, arity}});
  }

  Shapes shapes;
  for (const Json* rule : rules) {
    std::string_view name = head_predicate(*rule);
    if (is_annotation_name(name)) continue;
    shapes[name].add(field_shape(rule->at("head")));
  }
  for (auto& entry : shapes) entry.second.finish();

  for (const Json* rule : rules) {
    if (const Json* body = rule->get("body")) collect_usage_errors(*body, shapes, errors);
  }
  return errors;
}

}  // namespace velorin::verifier
