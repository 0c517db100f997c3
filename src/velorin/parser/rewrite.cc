// The rewrites run on each parsed file's rule list, in this order:
//   dnf_rewrite                          P :- A, (B | C)  =>  P :- A, B;  P :- A, C
//   multi_body_aggregation_rewrite       N(x? += 1) distinct :- A; N(x? += 2) distinct :- B
//                                        =>  N_MultBodyAggAux(x: 1) :- A;  N_MultBodyAggAux(x: 2) :- B;
//                                            N(x? += x) distinct :- N_MultBodyAggAux(x:)
//   rewrite_aggregations_as_expressions  s? Sum= x  =>  s? aggregation of the call Sum(x)
#include "velorin/parser/rewrite.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velorin/common/small_stack.h"
#include "velorin/parser/nodes.h"

namespace velorin::parser {

namespace {

// ---- disjunctive normal form ----

// The conjunct lists of the alternatives are ropes: a product appends one
// list to another in constant time, so a long chain of nested conjunctions
// costs linear time, and the lists are flattened once at the end.
class Ropes {
 public:
  static constexpr size_t kEmpty = static_cast<size_t>(-1);

  size_t leaf(Json* prop) {
    nodes_.push_back({prop, kEmpty, kEmpty});
    return nodes_.size() - 1;
  }
  size_t concat(size_t left, size_t right) {
    if (left == kEmpty) return right;
    if (right == kEmpty) return left;
    nodes_.push_back({nullptr, left, right});
    return nodes_.size() - 1;
  }
  // The conjuncts of a rope, left to right.
  std::vector<Json*> flatten(size_t rope) const {
    std::vector<Json*> out;
    std::vector<size_t> pending;
    if (rope != kEmpty) pending.push_back(rope);
    while (!pending.empty()) {
      const Node& node = nodes_[pending.back()];
      pending.pop_back();
      if (node.leaf != nullptr) {
        out.push_back(node.leaf);
      } else {
        pending.push_back(node.right);
        pending.push_back(node.left);
      }
    }
    return out;
  }

 private:
  struct Node {
    Json* leaf;
    size_t left, right;
  };
  std::vector<Node> nodes_;
};

// The alternatives of a proposition: each a conjunct list (pointers into the
// body being rewritten), with the estimated size of each list so the size of
// the expansion is known before anything is copied.
struct Alternatives {
  std::vector<size_t> ropes;
  std::vector<size_t> weights;
  size_t total_weight = 0;
};

constexpr size_t kPerNode = 64;

}  // namespace

size_t estimated_bytes(const Json& tree) {
  size_t bytes = 0;
  SmallStack<const Json*> pending;
  // Leaves are counted where they are met; only containers wait on the stack.
  auto visit = [&](const Json& node) {
    bytes += kPerNode;
    if (node.is_string()) {
      bytes += node.as_str().size();
    } else if (node.is_array() || node.is_object()) {
      pending.push_back(&node);
    }
  };
  visit(tree);
  while (!pending.empty()) {
    const Json* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (const Json& child : node->as_array()) visit(child);
    } else {
      for (const auto& entry : node->as_object()) {
        bytes += entry.first.size();
        visit(entry.second);
      }
    }
  }
  return bytes;
}

std::optional<size_t> estimated_bytes_checking_combines(const Json& tree, int max_combine_nesting) {
  if (!tree.is_container()) return kPerNode + (tree.is_string() ? tree.as_str().size() : 0);
  // As estimated_bytes: every node weighs kPerNode, strings and keys their
  // size. A node is weighed where its parent lists it; only containers wait
  // on the stack, with the number of "combine" keys above them.
  size_t bytes = kPerNode;
  SmallStack<std::pair<const Json*, int>> pending;
  pending.push_back({&tree, 0});
  auto child = [&](const Json& node, int depth) {
    if (node.is_string()) {
      bytes += node.as_str().size();
    } else if (node.is_container()) {
      pending.push_back({&node, depth});
    }
  };
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      const JsonArray& items = node->as_array();
      bytes += kPerNode * items.size();
      for (const Json& item : items) child(item, depth);
      continue;
    }
    const JsonObject& object = node->as_object();
    bytes += kPerNode * object.size();
    for (const auto& [key, value] : object) {
      bytes += key.size();
      int inner = depth;
      if (key.size() == 7 && std::string_view(key) == "combine" && ++inner > max_combine_nesting) return std::nullopt;
      child(value, inner);
    }
  }
  return bytes;
}

namespace {

// What estimated_bytes counts for the wrapping of a plain body, «"body":
// {"conjunction": {"conjunct": [...]}}», beyond its conjuncts: three nodes
// and three keys. A rule with a plain body weighs estimated_bytes(rule) less
// this, which is the rule without its body plus each conjunct.
constexpr size_t kPlainBodyWrapping = 3 * kPerNode + std::string_view("body").size() +
                                      std::string_view("conjunction").size() + std::string_view("conjunct").size();

SpanString rule_location(const Json& rule) {
  const Json* text = rule.get("full_text");
  if (text != nullptr && text->is_string()) return SpanString(std::string(text->as_str()));
  return SpanString();
}

[[noreturn]] void expansion_too_large(const Json& rule) {
  throw ParsingException("Disjunctions in the rule body expand into rules too large to build (over " +
                             std::to_string(kMaxDnfBytes >> 20) + " MiB).",
                         rule_location(rule));
}

class DnfBuilder {
 public:
  // `rest_weight`: the size of the rule without its body, repeated in every copy.
  DnfBuilder(const Json& rule, size_t rest_weight) : rule_(rule), rest_weight_(rest_weight) {}

  // The conjunct lists of the alternatives of `body`, in order.
  std::vector<std::vector<Json*>> alternatives_of(Json& body) {
    Alternatives result = walk(body);
    std::vector<std::vector<Json*>> lists;
    lists.reserve(result.ropes.size());
    for (size_t rope : result.ropes) lists.push_back(ropes_.flatten(rope));
    return lists;
  }

 private:
  enum class Kind { kLeaf, kConjunction, kDisjunction };
  struct Frame {
    Kind kind;
    JsonArray* children;
    size_t next = 0;
    Alternatives acc;
  };

  // Post-order walk over nested conjunctions and disjunctions with an
  // explicit stack: their nesting follows the text and must not drive the
  // native stack.
  Alternatives walk(Json& body) {
    if (kind_of(body) == Kind::kLeaf) return leaf(body);
    std::vector<Frame> stack;
    stack.push_back(open(body));
    for (;;) {
      Frame& frame = stack.back();
      if (frame.next < frame.children->size()) {
        Json& child = (*frame.children)[frame.next++];
        if (kind_of(child) == Kind::kLeaf) {
          combine(frame, leaf(child));
        } else {
          stack.push_back(open(child));
        }
        continue;
      }
      Alternatives done = std::move(frame.acc);
      stack.pop_back();
      if (stack.empty()) return done;
      combine(stack.back(), std::move(done));
    }
  }

 public:
  // A body that is exactly one conjunction of conjuncts that are neither
  // conjunctions nor disjunctions: its one alternative is the body itself.
  static const JsonArray* plain_conjuncts(const Json& body) {
    if (!body.is_object() || body.as_object().size() != 1) return nullptr;
    const Json* conjunction = body.get("conjunction");
    if (conjunction == nullptr || !conjunction->is_object() || conjunction->as_object().size() != 1) return nullptr;
    const Json* list = conjunction->get("conjunct");
    if (list == nullptr || !list->is_array()) return nullptr;
    for (const Json& conjunct : list->as_array())
      if (kind_of(conjunct) != Kind::kLeaf) return nullptr;
    return &list->as_array();
  }

 private:
  static Kind kind_of(const Json& prop) {
    if (!prop.is_object()) return Kind::kLeaf;
    if (prop.has("conjunction")) return Kind::kConjunction;
    if (prop.has("disjunction")) return Kind::kDisjunction;
    return Kind::kLeaf;
  }

  static Frame open(Json& prop) {
    Frame frame;
    frame.kind = kind_of(prop);
    if (frame.kind == Kind::kConjunction) {
      frame.children = &prop.at("conjunction").at("conjunct").as_array_mut();
      // The product starts from one empty alternative.
      frame.acc.ropes.push_back(Ropes::kEmpty);
      frame.acc.weights.push_back(0);
    } else {
      frame.children = &prop.at("disjunction").at("disjunct").as_array_mut();
    }
    return frame;
  }

  Alternatives leaf(Json& prop) {
    Alternatives a;
    a.ropes.push_back(ropes_.leaf(&prop));
    a.weights.push_back(estimated_bytes(prop));
    a.total_weight = a.weights.back();
    return a;
  }

  void combine(Frame& frame, Alternatives child) {
    Alternatives& acc = frame.acc;
    if (frame.kind == Kind::kDisjunction) {
      check(acc.ropes.size() + child.ropes.size(), acc.total_weight + child.total_weight);
      acc.ropes.insert(acc.ropes.end(), child.ropes.begin(), child.ropes.end());
      acc.weights.insert(acc.weights.end(), child.weights.begin(), child.weights.end());
      acc.total_weight += child.total_weight;
      return;
    }
    // Product: outer loop over the alternatives built so far, inner loop over
    // the conjunct's alternatives.
    const size_t built = acc.ropes.size();
    const size_t other = child.ropes.size();
    if (built != 0 && other > kMaxDnfAlternatives / built) too_many_alternatives();
    const size_t total_weight = acc.total_weight * other + child.total_weight * built;
    check(built * other, total_weight);
    Alternatives product;
    product.ropes.reserve(built * other);
    product.weights.reserve(built * other);
    for (size_t i = 0; i < built; ++i) {
      for (size_t j = 0; j < other; ++j) {
        product.ropes.push_back(ropes_.concat(acc.ropes[i], child.ropes[j]));
        product.weights.push_back(acc.weights[i] + child.weights[j]);
      }
    }
    product.total_weight = total_weight;
    acc = std::move(product);
  }

  // Every partial result is no larger than the final one (each factor of a
  // product has at least one alternative), so checking as we go is exact.
  void check(size_t count, size_t weight) const {
    if (count > kMaxDnfAlternatives) too_many_alternatives();
    if (weight + count * rest_weight_ > kMaxDnfBytes) expansion_too_large(rule_);
  }

  [[noreturn]] void too_many_alternatives() const {
    throw ParsingException(
        "Disjunctions in the rule body expand into more than " + std::to_string(kMaxDnfAlternatives) + " rules.",
        rule_location(rule_));
  }

  const Json& rule_;
  size_t rest_weight_;
  Ropes ropes_;
};

using nodes::conjunction_of;

// ---- multi-body aggregation ----

using nodes::object;

Json variable(const Json& name) { return object("variable", object("var_name", name)); }

Json field_of(const Json& name, std::string_view kind, Json value) {
  return object("field", name, "value", object(kind, std::move(value)));
}

bool is_aggregated(const Json& field) {
  const Json* value = field.get("value");
  return value != nullptr && value->is_object() && value->has("aggregation");
}

std::string_view head_name(const Json& rule) { return rule.at("head").at("predicate_name").as_str(); }

// {"operator": op, "argument": arg} in the rule's head aggregations becomes
// {"expression": op(arg)}.
void rewrite_rule_aggregations(Json& rule) {
  Json* head = rule.get("head");
  if (head == nullptr) return;
  Json* record = head->get("record");
  if (record == nullptr) return;
  for (Json& field : record->at("field_value").as_array_mut()) {
    if (!is_aggregated(field)) continue;
    Json& aggregation = field.at("value").at("aggregation");
    Json* op = aggregation.get("operator");
    if (op == nullptr) continue;  // already an expression
    std::string function = aggregate_function_name(op->as_str());
    JsonObject& agg = aggregation.as_object_mut();
    Json argument = std::move(agg.at("argument"));
    agg.erase("operator");
    agg.erase("argument");
    JsonArray call_fields;
    call_fields.push_back(nodes::positional_field(0, std::move(argument)));
    Json call = nodes::call_node(std::move(function), nodes::record_of(std::move(call_fields)));
    const Json* heritage = agg.find("expression_heritage");
    Json expression = heritage != nullptr ? nodes::sorted_object(nodes::entry("call", std::move(call)),
                                                                 nodes::entry("expression_heritage", *heritage))
                                          : nodes::sorted_object(nodes::entry("call", std::move(call)));
    agg.set("expression", std::move(expression));
  }
}

std::vector<RuleFacts> facts_of_rules(const JsonArray& rules) {
  std::vector<RuleFacts> facts;
  facts.reserve(rules.size());
  for (const Json& rule : rules) facts.push_back(rule_facts(rule));
  return facts;
}

}  // namespace

JsonArray dnf_rewrite(JsonArray rules, const std::vector<size_t>& weights) {
  JsonArray out;
  out.reserve(rules.size());
  const bool weighed = weights.size() == rules.size();
  for (size_t at = 0; at < rules.size(); ++at)
    dnf_rewrite_rule(std::move(rules[at]), weighed ? std::optional<size_t>(weights[at]) : std::nullopt, out);
  return out;
}

void dnf_rewrite_rule(Json rule, std::optional<size_t> weight, JsonArray& out) {
  Json* body_slot = rule.get("body");
  if (body_slot == nullptr) {
    out.push_back(std::move(rule));
    return;
  }
  if (const JsonArray* conjuncts = DnfBuilder::plain_conjuncts(*body_slot)) {
    // The usual body: the rule stays as it is. The size bound is checked as
    // the general path checks it, which happens only once there is a conjunct.
    if (!conjuncts->empty() && (weight ? *weight : estimated_bytes(rule)) - kPlainBodyWrapping > kMaxDnfBytes)
      expansion_too_large(rule);
    out.push_back(std::move(rule));
    return;
  }
  Json body = std::move(*body_slot);
  rule.as_object_mut().erase("body");
  // The rule was weighed as parsed: less its "body" entry, that is the rest
  // of it, found without walking the head again. The builder walks the body
  // next, so weighing it here reads nothing twice from far away.
  const size_t rest =
      weight ? *weight - (std::string_view("body").size() + estimated_bytes(body)) : estimated_bytes(rule);
  DnfBuilder builder(rule, rest);
  std::vector<std::vector<Json*>> alternatives = builder.alternatives_of(body);
  const size_t n = alternatives.size();
  for (size_t i = 0; i < n; ++i) {
    // The last copy takes the originals: within one alternative each
    // conjunct occurs once, and no later copy needs them.
    const bool last = i + 1 == n;
    JsonArray conjuncts;
    conjuncts.reserve(alternatives[i].size());
    for (Json* conjunct : alternatives[i]) conjuncts.push_back(last ? std::move(*conjunct) : *conjunct);
    Json copy = last ? std::move(rule) : rule;
    copy.set("body", conjunction_of(std::move(conjuncts)));
    out.push_back(std::move(copy));
  }
}

RuleFacts rule_facts(const Json& rule) {
  RuleFacts facts;
  if (!rule.is_object()) {
    facts.aggregating = true;  // left for the rewrite, which refuses it
    return facts;
  }
  facts.distinct = rule.has("distinct_denoted");
  const Json* head = rule.get("head");
  if (head == nullptr) return facts;
  if (head->is_object()) {
    const Json* name = head->get("predicate_name");
    if (name != nullptr && name->is_string()) facts.name.emplace(name->as_str());
  }
  // As rewrite_aggregations_as_expressions reads the head: anything it would
  // not skip at once, and that is not a list of fields none of which
  // aggregates, is left for it to look at.
  const Json* record = head->is_object() ? head->get("record") : nullptr;
  if (record == nullptr) {
    facts.aggregating = !head->is_object();
    return facts;
  }
  const Json* fields = record->is_object() ? record->get("field_value") : nullptr;
  if (fields == nullptr || !fields->is_array()) {
    facts.aggregating = true;
    return facts;
  }
  for (const Json& field : fields->as_array()) {
    if (!field.is_object() || is_aggregated(field)) {
      facts.aggregating = true;
      break;
    }
  }
  return facts;
}

JsonArray strip_aggregation_heritage(const JsonArray& field_values) {
  JsonArray copy = field_values;
  for (Json& field : copy) {
    if (!field.is_object()) continue;
    Json* value = field.get("value");
    if (value == nullptr || !value->is_object()) continue;
    Json* aggregation = value->get("aggregation");
    if (aggregation != nullptr && aggregation->is_object()) aggregation->as_object_mut().erase("expression_heritage");
  }
  return copy;
}

JsonArray multi_body_aggregation_rewrite(JsonArray rules) {
  std::vector<RuleFacts> facts = facts_of_rules(rules);
  return multi_body_aggregation_rewrite(std::move(rules), facts);
}

JsonArray multi_body_aggregation_rewrite(JsonArray rules, std::vector<RuleFacts>& facts) {
  if (facts.size() != rules.size()) facts = facts_of_rules(rules);
  struct Group {
    std::string name;
    size_t count = 0;
    size_t first = 0;
    bool qualifies = false;
    // Filled during the walk.
    // The first rule's aggregate list without the aggregations' heritage,
    // which is kept aside (by place in the list) until the list is output.
    JsonArray signature;
    std::vector<std::pair<size_t, Json>> heritage;
    Json last_full_text;
  };
  // Only a group whose first rule is distinct can qualify: the names of the
  // distinct rules are the only ones to group by.
  size_t distinct_rules = 0;
  for (const RuleFacts& f : facts) distinct_rules += f.distinct ? 1 : 0;
  if (distinct_rules == 0) return rules;
  // The names view the texts in `facts` and in the rules, which stay in place
  // until the groups are known.
  std::vector<std::string_view> names;
  names.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i)
    // A head without a text name is refused as the tree walk refuses it.
    names.push_back(facts[i].name ? std::string_view(*facts[i].name) : head_name(rules[i]));
  // The groups of the candidate names, in the order their distinct rules
  // first come. A group that qualifies starts with a distinct rule, so those
  // come in the order of their first rules.
  std::unordered_map<std::string_view, size_t> group_of_name;
  group_of_name.reserve(distinct_rules);
  for (size_t i = 0; i < rules.size(); ++i)
    if (facts[i].distinct) group_of_name.try_emplace(names[i], group_of_name.size());
  std::vector<Group> groups(group_of_name.size());
  constexpr size_t kNoGroup = static_cast<size_t>(-1);
  std::vector<size_t> group_of_rule(rules.size(), kNoGroup);
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto it = group_of_name.find(names[i]);
    if (it == group_of_name.end()) continue;
    Group& group = groups[it->second];
    if (group.count++ == 0) group.first = i;
    group_of_rule[i] = it->second;
  }
  bool any = false;
  for (Group& g : groups) {
    g.qualifies = g.count > 1 && facts[g.first].distinct;
    if (g.qualifies) g.name = std::string(names[g.first]);
    any = any || g.qualifies;
  }
  if (!any) return rules;

  JsonArray out;
  out.reserve(rules.size() + groups.size());
  std::vector<RuleFacts> out_facts;
  out_facts.reserve(rules.size() + groups.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    Json& rule = rules[i];
    if (group_of_rule[i] == kNoGroup || !groups[group_of_rule[i]].qualifies) {
      out.push_back(std::move(rule));
      out_facts.push_back(std::move(facts[i]));
      continue;
    }
    Group& group = groups[group_of_rule[i]];
    if (!facts[i].distinct)
      throw ParsingException("Inconsistency in distinct denoting.", SpanString(group.name));
    Json& head = rule.at("head");
    JsonArray& fields = head.at("record").at("field_value").as_array_mut();
    JsonArray aggregate_list;
    JsonArray auxiliary_list;
    aggregate_list.reserve(fields.size());
    auxiliary_list.reserve(fields.size());
    const bool first = i == group.first;
    for (Json& field : fields) {
      const Json& name = field.at("field");
      if (is_aggregated(field)) {
        Json& aggregation = field.at("value").at("aggregation");
        JsonObject summary;
        summary.set("operator", aggregation.at("operator"));
        summary.set("argument", variable(name));
        if (const Json* heritage = aggregation.get("expression_heritage"); heritage != nullptr && first)
          group.heritage.emplace_back(aggregate_list.size(), *heritage);
        aggregate_list.push_back(field_of(name, "aggregation", Json(std::move(summary))));
        auxiliary_list.push_back(field_of(name, "expression", std::move(aggregation.at("argument"))));
      } else {
        aggregate_list.push_back(field_of(name, "expression", variable(name)));
        auxiliary_list.push_back(std::move(field));
      }
    }
    // Every list is built by the code above from field names (numbers or
    // text) and operator names, so comparing the trees compares what their
    // compact texts would show.
    if (first) {
      group.signature = std::move(aggregate_list);
    } else if (!(aggregate_list == group.signature)) {
      throw ParsingException("Signature differs for bodies.", rule_location(rule));
    }
    const Json* full_text = rule.get("full_text");
    group.last_full_text = full_text != nullptr ? *full_text : Json();
    head.set("predicate_name", group.name + "_MultBodyAggAux");
    head.at("record").set("field_value", Json(std::move(auxiliary_list)));
    // Last: erasing shifts the rule's entries and so invalidates `head`.
    rule.as_object_mut().erase("distinct_denoted");
    out.push_back(std::move(rule));
    out_facts.push_back(rule_facts(out.back()));
  }

  for (Group& group : groups) {
    if (!group.qualifies) continue;
    JsonArray reads;
    reads.reserve(group.signature.size());
    for (const Json& field : group.signature) {
      const Json& name = field.at("field");
      reads.push_back(field_of(name, "expression", variable(name)));
    }
    Json read_auxiliary = object("predicate", object("predicate_name", group.name + "_MultBodyAggAux", "record",
                                                     object("field_value", Json(std::move(reads)))));
    JsonArray conjuncts;
    conjuncts.push_back(std::move(read_auxiliary));
    for (auto& [place, heritage] : group.heritage)
      group.signature[place].at("value").at("aggregation").set("expression_heritage", std::move(heritage));
    Json aggregating = object(
        "body", conjunction_of(std::move(conjuncts)), "distinct_denoted", true, "head",
        object("predicate_name", group.name, "record", object("field_value", Json(std::move(group.signature)))));
    if (!group.last_full_text.is_null()) aggregating.set("full_text", std::move(group.last_full_text));
    out.push_back(std::move(aggregating));
    out_facts.push_back(rule_facts(out.back()));
  }
  facts = std::move(out_facts);
  return out;
}

std::string aggregate_function_name(std::string_view op) {
  if (op == "+") return "Agg+";
  if (op == "++") return "Agg++";
  if (op == "*") return "`*`";
  return std::string(op);
}

JsonArray rewrite_aggregations_as_expressions(JsonArray rules) {
  for (Json& rule : rules) rewrite_rule_aggregations(rule);
  return rules;
}

JsonArray rewrite_aggregations_as_expressions(JsonArray rules, const std::vector<RuleFacts>& facts) {
  if (facts.size() != rules.size()) return rewrite_aggregations_as_expressions(std::move(rules));
  for (size_t i = 0; i < rules.size(); ++i)
    if (facts[i].aggregating) rewrite_rule_aggregations(rules[i]);
  return rules;
}

}  // namespace velorin::parser
