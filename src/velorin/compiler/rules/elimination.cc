// Variable elimination and the order of unnested lists.
#include "velorin/compiler/rules/elimination.h"

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <utility>
#include <vector>

namespace velorin::compiler {

namespace {

bool is_internal(std::string_view name) { return name.substr(0, 2) == "x_"; }

// The fields of a record literal: name → value expression, in written order.
struct RecordFields {
  std::vector<std::pair<std::string, const Json*>> in_order;
  std::map<std::string, const Json*, std::less<>> by_name;
};

// Nothing when a name repeats: splitting such a record would drop a value.
std::optional<RecordFields> record_fields(const Json& record) {
  RecordFields fields;
  for (const Json& field : record.at("record").at("field_value").as_array()) {
    const Json& name = field.at("field");
    // Positional and named fields never share a key.
    std::string key(1, name.is_int() ? '#' : '.');
    if (name.is_int()) {
      key.append(std::to_string(name.as_int()));
    } else {
      key.append(name.as_str());
    }
    const Json* value = &field.at("value").at("expression");
    if (!fields.by_name.emplace(key, value).second) return std::nullopt;
    fields.in_order.emplace_back(std::move(key), value);
  }
  return fields;
}

bool same_field_names(const RecordFields& a, const RecordFields& b) {
  if (a.by_name.size() != b.by_name.size()) return false;
  return std::equal(a.by_name.begin(), a.by_name.end(), b.by_name.begin(),
                    [](const auto& x, const auto& y) { return x.first == y.first; });
}

// {a: x, b: y} == {a: 1, b: 2} becomes x == 1 and y == 2, repeated for
// records nested inside records.
void split_record_unifications(RuleStructure& s) {
  for (;;) {
    std::vector<Unification> kept;
    std::vector<Unification> added;
    bool split = false;
    for (Unification& pair : s.unifications) {
      if (is_record_literal(pair.left) && is_record_literal(pair.right)) {
        auto left = record_fields(pair.left);
        auto right = record_fields(pair.right);
        if (left && right && same_field_names(*left, *right)) {
          for (const auto& [name, value] : left->in_order) added.push_back({*value, *right->by_name.at(name)});
          split = true;
          continue;
        }
      }
      kept.push_back(std::move(pair));
    }
    for (Unification& pair : added) kept.push_back(std::move(pair));
    s.unifications = std::move(kept);
    if (!split) return;
  }
}

// After record assignment, a pair "v == {a: v.a, b: e}" says no more than
// "v.b == e". Its tautological fields are dropped and the others become pairs
// of their own, so a field that could not be assigned stays a condition.
void unfold_self_referential_record(const Json& variable, const Json& record, std::vector<Unification>& out) {
  struct Frame {
    const JsonArray* fields;
    size_t next;
    Json base;
  };
  std::vector<Frame> stack;
  stack.push_back({&record.at("record").at("field_value").as_array(), 0, variable});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.fields->size()) {
      stack.pop_back();
      continue;
    }
    const Json& field = (*top.fields)[top.next++];
    const Json& name = field.at("field");
    const Json& value = field.at("value").at("expression");
    Json base = make_subscript(top.base, name.is_int() ? std::to_string(name.as_int()) : std::string(name.as_str()));
    if (value == base) continue;
    if (is_record_literal(value)) {
      stack.push_back({&value.at("record").at("field_value").as_array(), 0, std::move(base)});
    } else {
      out.push_back({std::move(base), value});
    }
  }
}

// Removes the self-referential pairs left at the end of a pass. A record
// pattern over the variable it destructures is unfolded into what it still
// says; any other "v == f(v)" is a real condition and stays.
bool drop_self_referential_records(RuleStructure& s) {
  std::vector<Unification> kept;
  std::vector<Unification> unfolded;
  for (Unification& pair : s.unifications) {
    if (is_self_referential_unification(pair.left, pair.right)) {
      if (is_record_literal(pair.right) && extract_var_name(pair.left)) {
        unfold_self_referential_record(pair.left, pair.right, unfolded);
        continue;
      }
      if (is_record_literal(pair.left) && extract_var_name(pair.right)) {
        unfold_self_referential_record(pair.right, pair.left, unfolded);
        continue;
      }
    }
    kept.push_back(std::move(pair));
  }
  const bool unfolded_some = !unfolded.empty();
  for (Unification& pair : unfolded) kept.push_back(std::move(pair));
  s.unifications = std::move(kept);
  return unfolded_some;
}

class Eliminator {
 public:
  Eliminator(RuleStructure& s, bool complete) : s_(s), complete_(complete) {
    for (const auto& [name, column] : s.variable_columns) bound_.insert(name);
    for (const auto& [name, sql] : s.extra_vocabulary) bound_.insert(name);
    VarSet mentioned;
    for (const auto& [column, expression] : s.select) all_mentioned_variables_full(expression, mentioned, false, true);
    for (const Unification& pair : s.unifications) {
      all_mentioned_variables_full(pair.left, mentioned, false);
      all_mentioned_variables_full(pair.right, mentioned, false);
    }
    for (const Json& constraint : s.constraints) all_mentioned_variables_full(constraint, mentioned, false);
    for (const Unnesting& unnesting : s.unnestings) all_mentioned_variables_full(unnesting.list, mentioned, false);
    for (const std::string& name : mentioned) {
      if (!bound_.contains(name)) eliminable_.insert(name);
    }
  }

  void run() {
    // Every substitution or assignment leaves one eliminable variable fewer in
    // the structure (the back-substitution between two user variables trades
    // one for the other), and a record pair is unfolded once, so the passes
    // end. Each substitution walks every expression of the rule, which is
    // inherent to substituting everywhere: a rule with n variables costs
    // O(n * size) in total.
    for (bool changed = true; changed;) {
      changed = false;
      std::erase_if(s_.unifications, [](const Unification& pair) { return pair.left == pair.right; });
      for (size_t i = 0; i < s_.unifications.size(); ++i) {
        changed |= substitute(i);
        if (complete_) changed |= assign_record_fields(i);
      }
      // Unfolded fields are new pairs that the next pass looks at.
      if (complete_) changed |= drop_self_referential_records(s_);
    }
  }

 private:
  bool all_bound(const Json& expression) const { return only_variables_in(expression, bound_, false); }

  // The variable that `a` names when it may be replaced by `b`.
  std::optional<std::string> substitutable(const Json& a, const Json& b) const {
    if (a == b) return std::nullopt;
    std::optional<std::string> name = extract_var_name(a);
    if (!name || !eliminable_.contains(*name)) return std::nullopt;
    if (mentions_variable(b, *name, true)) return std::nullopt;
    // A user variable takes whatever it equals; an internal one only an
    // expression over bound values.
    if (is_internal(*name) && !all_bound(b)) return std::nullopt;
    return name;
  }

  bool substitute(size_t i) {
    Unification& pair = s_.unifications[i];
    if (std::optional<std::string> name = substitutable(pair.left, pair.right)) {
      // The second orientation looks at the pair as it was before the first.
      Json left = pair.left;
      Json right = pair.right;
      s_.replace_variable_everywhere(*name, right);
      if (std::optional<std::string> back = substitutable(right, left)) s_.replace_variable_everywhere(*back, left);
      return true;
    }
    if (std::optional<std::string> name = substitutable(pair.right, pair.left)) {
      Json left = pair.left;
      s_.replace_variable_everywhere(*name, left);
      return true;
    }
    return false;
  }

  // v == {a: x} with v over bound values: x is v.a.
  bool assign_record_fields(size_t i) {
    bool changed = false;
    for (int orientation = 0; orientation < 2; ++orientation) {
      const Unification& pair = s_.unifications[i];
      const Json& a = orientation == 0 ? pair.left : pair.right;
      const Json& b = orientation == 0 ? pair.right : pair.left;
      if (a == b || !is_record_literal(a) || !all_bound(b)) continue;
      VarSet of_b;
      all_mentioned_variables_full(b, of_b, true);
      std::vector<std::pair<std::string, Json>> assignments = collect_record_assignments(a, b, eliminable_, of_b);
      for (auto& [name, subscript] : assignments) s_.replace_variable_everywhere(name, subscript);
      changed |= !assignments.empty();
    }
    return changed;
  }

  RuleStructure& s_;
  bool complete_;
  VarSet bound_;
  VarSet eliminable_;
};

}  // namespace

bool is_self_referential_unification(const Json& left, const Json& right) {
  if (std::optional<std::string> name = extract_var_name(left); name && mentions_variable(right, *name, false)) {
    return true;
  }
  if (std::optional<std::string> name = extract_var_name(right); name && mentions_variable(left, *name, false)) {
    return true;
  }
  return false;
}

void RuleStructure::log_replacement(std::string_view variable, const Json& replacement) {
  if (std::optional<std::string> survivor = extract_var_name(replacement)) {
    std::vector<LogicalVariable> entries;
    entries.push_back({std::string(variable), this_predicate_name, !is_internal(variable)});
    if (auto it = synonym_log.find(variable); it != synonym_log.end()) {
      entries.insert(entries.end(), it->second.begin(), it->second.end());
    }
    std::vector<LogicalVariable>& log = synonym_log[*survivor];
    log.insert(log.end(), entries.begin(), entries.end());
  }
}

void RuleStructure::replace_variable_everywhere(std::string_view variable, const Json& replacement_node) {
  // The replacement may be a node of this structure; work from a copy.
  const Json replacement = replacement_node;
  log_replacement(variable, replacement);
  VariableReplacer replacer(variable, replacement);
  for (auto& [column, expression] : select) replacer.apply(expression);
  for (Unification& pair : unifications) {
    replacer.apply(pair.left);
    replacer.apply(pair.right);
  }
  for (Json& constraint : constraints) replacer.apply(constraint);
  for (Unnesting& unnesting : unnestings) replacer.apply(unnesting.list);
}

void RuleStructure::replace_variables_everywhere(const std::map<std::string, Json, std::less<>>& replacements) {
  if (replacements.empty()) return;
  for (auto& [column, expression] : select) replace_variables(replacements, expression);
  for (Unification& pair : unifications) {
    replace_variables(replacements, pair.left);
    replace_variables(replacements, pair.right);
  }
  for (Json& constraint : constraints) replace_variables(replacements, constraint);
  for (Unnesting& unnesting : unnestings) replace_variables(replacements, unnesting.list);
}

void eliminate_internal_variables_impl(RuleStructure& structure, bool complete) {
  if (complete) split_record_unifications(structure);
  Eliminator(structure, complete).run();
}

void finalize_rule_structure(RuleStructure& structure) {
  eliminate_internal_variables_impl(structure, true);
  std::vector<Unification> pairs = std::move(structure.unifications);
  structure.unifications.clear();
  for (Unification& pair : pairs) {
    if (pair.left == pair.right) continue;
    structure.constraints.push_back(make_equality(std::move(pair.left), std::move(pair.right)));
  }
  structure.group_by_columns.clear();
  if (structure.distinct) {
    for (const auto& [column, expression] : structure.select) {
      if (std::find(structure.aggregated_columns.begin(), structure.aggregated_columns.end(), column) ==
          structure.aggregated_columns.end()) {
        structure.group_by_columns.push_back(column);
      }
    }
  }
}

void RuleStructure::sort_unnestings() {
  const size_t n = unnestings.size();
  if (n < 2) return;
  // Kahn's algorithm that always places the smallest name among the ready
  // ones: the same order as repeatedly scanning the pending list by name.
  std::vector<size_t> by_name(n);
  for (size_t i = 0; i < n; ++i) by_name[i] = i;
  std::stable_sort(by_name.begin(), by_name.end(),
                   [&](size_t a, size_t b) { return unnestings[a].name < unnestings[b].name; });
  std::vector<size_t> rank(n);
  for (size_t r = 0; r < n; ++r) rank[by_name[r]] = r;
  std::map<std::string_view, std::vector<size_t>> index_of_name;
  for (size_t i = 0; i < n; ++i) index_of_name[unnestings[i].name].push_back(i);

  std::vector<size_t> waiting_on(n, 0);
  std::vector<std::vector<size_t>> dependents(n);
  for (size_t i = 0; i < n; ++i) {
    // Combines count too: a combine in a list reads the values unnested before.
    VarSet mentioned;
    all_mentioned_variables_full(unnestings[i].list, mentioned, true);
    for (const std::string& name : mentioned) {
      auto it = index_of_name.find(name);
      if (it == index_of_name.end()) continue;
      for (size_t dependency : it->second) {
        dependents[dependency].push_back(i);
        ++waiting_on[i];
      }
    }
  }
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;  // by rank
  for (size_t i = 0; i < n; ++i) {
    if (waiting_on[i] == 0) ready.push(rank[i]);
  }
  std::vector<bool> placed(n, false);
  std::vector<Unnesting> ordered;
  ordered.reserve(n);
  while (!ready.empty()) {
    size_t i = by_name[ready.top()];
    ready.pop();
    placed[i] = true;
    ordered.push_back(std::move(unnestings[i]));
    for (size_t dependent : dependents[i]) {
      if (--waiting_on[dependent] == 0) ready.push(rank[dependent]);
    }
  }
  // A cycle: the rest in name order.
  for (size_t r = 0; r < n; ++r) {
    if (!placed[by_name[r]]) ordered.push_back(std::move(unnestings[by_name[r]]));
  }
  unnestings = std::move(ordered);
}

}  // namespace velorin::compiler
