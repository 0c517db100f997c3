// Variable collection for the safety check. The walks only fill sets, so the
// visiting order is free and an explicit work stack replaces recursion.
#include "velorin/verifier/vars.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/verifier/tree.h"

namespace velorin::verifier {

namespace {

constexpr std::array<std::string_view, 8> kAggregatingNames = {"Sum",  "Min",   "Max",   "Avg",
                                                               "List", "Count", "Array", "ArrayConcat"};

// Comparisons and negations ("IsNull" over a combine) bind nothing.
constexpr std::array<std::string_view, 8> kNonBindingPredicates = {">", "<", ">=", "<=", "==", "!=", "<>", "IsNull"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

enum class Walk : uint8_t { Expr, Record, Conjunct, ExprNoAgg, RecordNoAgg };

// Gathers the variables of everything pushed on its stack, following the
// descent rules of each walk kind.
class VarWalk {
 public:
  explicit VarWalk(VarSet& out) : out_(out) {}

  VarWalk& push(Walk walk, const Json* node) {
    if (node != nullptr) stack_.emplace_back(walk, node);
    return *this;
  }

  void run() {
    while (!stack_.empty()) {
      auto [walk, node] = stack_.back();
      stack_.pop_back();
      switch (walk) {
        case Walk::Expr: expr(*node); break;
        case Walk::Record: record(*node, Walk::Expr); break;
        case Walk::Conjunct: conjunct(*node); break;
        case Walk::ExprNoAgg: expr_no_agg(*node); break;
        case Walk::RecordNoAgg: record(*node, Walk::ExprNoAgg); break;
      }
    }
  }

 private:
  void add(const Json& variable) {
    std::string name = var_name_text(variable);
    if (name != "_") out_.insert(std::move(name));
  }

  void record(const Json& rec, Walk per_entry) {
    if (const JsonArray* entries = record_entries(&rec)) {
      for (const Json& entry : *entries) push(per_entry, entry_expression(entry));
    }
  }

  void conjuncts(const Json* proposition) {
    if (const JsonArray* list = conjuncts_of(proposition)) {
      for (const Json& c : *list) push(Walk::Conjunct, &c);
    }
  }

  void expr(const Json& e) {
    if (const Json* v = e.get("variable")) {
      add(*v);
    } else if (e.get("literal")) {
      // List literals contribute no variables.
    } else if (const Json* call = e.get("call")) {
      push(Walk::Record, child(call, "record"));
    } else if (const Json* agg = e.get("aggregation")) {
      push(Walk::Expr, child(agg, "expression"));
    } else if (const Json* combine = e.get("combine")) {
      push(Walk::Record, child(child(combine, "head"), "record"));
      conjuncts(child(combine, "body"));
    } else if (const Json* implication = e.get("implication")) {
      if (const JsonArray* branches = array_or_null(child(implication, "if_then"))) {
        for (const Json& branch : *branches) {
          push(Walk::Expr, child(&branch, "condition"));
          push(Walk::Expr, child(&branch, "consequence"));
        }
      }
      push(Walk::Expr, child(implication, "otherwise"));
    } else if (const Json* rec = e.get("record")) {
      push(Walk::Record, rec);
    }
  }

  void expr_no_agg(const Json& e) {
    if (const Json* v = e.get("variable")) {
      add(*v);
    } else if (e.get("literal")) {
    } else if (const Json* call = e.get("call")) {
      if (!is_aggregating_name(call->at("predicate_name").as_str())) push(Walk::RecordNoAgg, child(call, "record"));
    } else if (e.get("aggregation")) {
    } else if (const Json* rec = e.get("record")) {
      push(Walk::RecordNoAgg, rec);
    }
  }

  void conjunct(const Json& c) {
    if (const Json* predicate = c.get("predicate")) {
      push(Walk::Record, child(predicate, "record"));
    } else if (const Json* u = c.get("unification")) {
      push(Walk::Expr, child(u, "left_hand_side")).push(Walk::Expr, child(u, "right_hand_side"));
    } else if (const Json* in = c.get("inclusion")) {
      push(Walk::Expr, child(in, "element")).push(Walk::Expr, child(in, "list"));
    } else if (const Json* d = c.get("disjunction")) {
      if (const JsonArray* disjuncts = array_or_null(child(d, "disjunct"))) {
        for (const Json& disjunct : *disjuncts) conjuncts(&disjunct);
      }
    }
  }

  VarSet& out_;
  std::vector<std::pair<Walk, const Json*>> stack_;
};

void walk_one(Walk walk, const Json& node, VarSet& out) { VarWalk(out).push(walk, &node).run(); }

// The propositions reached from `proposition` through nested disjunctions
// (itself first); negations and aggregations are looked for in all of them.
template <typename F>
void for_each_conjunct_through_disjunctions(const Json& proposition, F&& f) {
  std::vector<const Json*> pending{&proposition};
  while (!pending.empty()) {
    const Json* p = pending.back();
    pending.pop_back();
    const JsonArray* list = conjuncts_of(p);
    if (list == nullptr) continue;
    for (const Json& c : *list) {
      if (const Json* d = c.get("disjunction")) {
        if (const JsonArray* disjuncts = array_or_null(child(d, "disjunct"))) {
          for (const Json& disjunct : *disjuncts) pending.push_back(&disjunct);
        }
      } else {
        f(c);
      }
    }
  }
}

// Adds what one conjunct other than a disjunction binds.
void add_positive_conjunct(const Json& c, VarSet& out) {
  if (const Json* predicate = c.get("predicate")) {
    if (contains(kNonBindingPredicates, predicate->at("predicate_name").as_str())) return;
    if (const Json* record = predicate->get("record")) VarCollector::collect_record_vars(*record, out);
  } else if (const Json* u = c.get("unification")) {
    VarWalk(out)
        .push(Walk::ExprNoAgg, child(u, "left_hand_side"))
        .push(Walk::ExprNoAgg, child(u, "right_hand_side"))
        .run();
  } else if (const Json* in = c.get("inclusion")) {
    VarWalk(out).push(Walk::Expr, child(in, "element")).run();
  }
}

// One proposition under evaluation, and the disjunction among its conjuncts
// whose branches are being evaluated.
struct PositiveFrame {
  explicit PositiveFrame(const JsonArray* conjuncts) : conjuncts(conjuncts) {}

  const JsonArray* conjuncts;
  size_t next_conjunct = 0;
  VarSet bound;
  const JsonArray* disjuncts = nullptr;
  size_t next_disjunct = 0;
  VarSet common;  // what every branch evaluated so far binds
};

}  // namespace

bool is_aggregating_name(std::string_view name) { return contains(kAggregatingNames, name); }

void VarCollector::collect_expr_vars(const Json& expression, VarSet& out) { walk_one(Walk::Expr, expression, out); }

void VarCollector::collect_record_vars(const Json& record, VarSet& out) { walk_one(Walk::Record, record, out); }

void VarCollector::collect_conjunct_vars(const Json& conjunct, VarSet& out) { walk_one(Walk::Conjunct, conjunct, out); }

void VarCollector::collect_expr_vars_excluding_aggregations(const Json& expression, VarSet& out) {
  walk_one(Walk::ExprNoAgg, expression, out);
}

void VarCollector::collect_record_vars_excluding_aggregations(const Json& record, VarSet& out) {
  walk_one(Walk::RecordNoAgg, record, out);
}

void VarCollector::collect_positive_vars(const Json& proposition, VarSet& out) {
  // A variable is bound by a disjunction only if every branch binds it. The
  // branches are propositions again, so they are evaluated on an explicit
  // stack of frames; a finished frame hands its set to its parent.
  std::vector<PositiveFrame> stack;
  stack.emplace_back(conjuncts_of(&proposition));
  while (true) {
    PositiveFrame& frame = stack.back();
    if (frame.disjuncts != nullptr) {
      if (frame.next_disjunct < frame.disjuncts->size()) {
        const Json& branch = (*frame.disjuncts)[frame.next_disjunct++];
        stack.emplace_back(conjuncts_of(&branch));
      } else {
        frame.bound.merge(frame.common);
        frame.common.clear();
        frame.disjuncts = nullptr;
      }
      continue;
    }
    if (frame.conjuncts != nullptr && frame.next_conjunct < frame.conjuncts->size()) {
      const Json& c = (*frame.conjuncts)[frame.next_conjunct++];
      if (const Json* d = c.get("disjunction")) {
        const JsonArray* disjuncts = array_or_null(child(d, "disjunct"));
        if (disjuncts != nullptr && !disjuncts->empty()) {
          frame.disjuncts = disjuncts;
          frame.next_disjunct = 0;
        }
      } else {
        add_positive_conjunct(c, frame.bound);
      }
      continue;
    }
    VarSet bound = std::move(frame.bound);
    stack.pop_back();
    if (stack.empty()) {
      out.merge(bound);
      return;
    }
    PositiveFrame& parent = stack.back();
    if (parent.next_disjunct == 1) {
      parent.common = std::move(bound);
    } else {
      std::erase_if(parent.common, [&bound](const std::string& v) { return !bound.contains(v); });
    }
  }
}

void VarCollector::collect_negated_vars(const Json& proposition, VarSet& out) {
  for_each_conjunct_through_disjunctions(proposition, [&out](const Json& c) {
    const Json* predicate = c.get("predicate");
    if (predicate == nullptr || predicate->at("predicate_name").as_str() != "IsNull") return;
    // The whole negated proposition, its head record included.
    for_each_argument(*predicate, [&out](const Json& e) {
      if (e.get("combine")) collect_expr_vars(e, out);
    });
  });
}

void VarCollector::collect_aggregation_vars_expr(const Json& expression, VarSet& out) {
  if (const Json* agg = expression.get("aggregation")) {
    if (const Json* inner = agg->get("expression")) collect_expr_vars(*inner, out);
  } else if (const Json* call = expression.get("call")) {
    if (is_aggregating_name(call->at("predicate_name").as_str())) {
      if (const Json* record = call->get("record")) collect_record_vars(*record, out);
    }
  }
}

void VarCollector::collect_aggregation_vars_body(const Json& proposition, VarSet& out) {
  for_each_conjunct_through_disjunctions(proposition, [&out](const Json& c) {
    if (const Json* predicate = c.get("predicate")) {
      for_each_argument(*predicate, [&out](const Json& e) { collect_aggregation_vars_expr(e, out); });
    } else if (const Json* u = c.get("unification")) {
      if (const Json* rhs = u->get("right_hand_side")) collect_aggregation_vars_expr(*rhs, out);
      if (const Json* lhs = u->get("left_hand_side")) collect_aggregation_vars_expr(*lhs, out);
    }
  });
}

VarSet VarCollector::head_vars(const Json& rule) {
  VarSet out;
  if (const Json* record = child(rule.get("head"), "record")) collect_record_vars(*record, out);
  return out;
}

VarSet VarCollector::positive_vars(const Json& rule) {
  VarSet out;
  if (const Json* body = rule.get("body")) collect_positive_vars(*body, out);
  return out;
}

VarSet VarCollector::negated_vars(const Json& rule) {
  VarSet out;
  if (const Json* body = rule.get("body")) collect_negated_vars(*body, out);
  return out;
}

VarSet VarCollector::aggregation_vars(const Json& rule) {
  VarSet out;
  if (const Json* body = rule.get("body")) collect_aggregation_vars_body(*body, out);
  return out;
}

VarSet VarCollector::function_input_vars(const Json& rule) {
  VarSet out;
  const JsonArray* entries = record_entries(child(rule.get("head"), "record"));
  if (entries == nullptr) return out;
  auto is_value = [](const Json& entry) {
    const Json* field = entry.get("field");
    return field != nullptr && field->is_string() && field->as_str() == "bralix_value";
  };
  if (std::none_of(entries->begin(), entries->end(), is_value)) return out;
  for (const Json& entry : *entries) {
    if (is_value(entry)) continue;
    if (const Json* e = entry_expression(entry)) collect_expr_vars(*e, out);
  }
  return out;
}

}  // namespace velorin::verifier
