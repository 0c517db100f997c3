// Variable elimination and the order of unnested lists.
#include "velorin/compiler/rules/elimination.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <utility>
#include <vector>

#include "velorin/common/small_stack.h"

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
    // The pairs kept are compacted in place, the split ones' fields follow.
    std::vector<Unification> added;
    bool split = false;
    size_t kept = 0;
    for (size_t i = 0; i < s.unifications.size(); ++i) {
      Unification& pair = s.unifications[i];
      if (is_record_literal(pair.left) && is_record_literal(pair.right)) {
        auto left = record_fields(pair.left);
        auto right = record_fields(pair.right);
        if (left && right && same_field_names(*left, *right)) {
          for (const auto& [name, value] : left->in_order) added.push_back({*value, *right->by_name.at(name)});
          split = true;
          continue;
        }
      }
      if (kept != i) s.unifications[kept] = std::move(pair);
      ++kept;
    }
    if (!split) return;
    s.unifications.resize(kept);
    for (Unification& pair : added) s.unifications.push_back(std::move(pair));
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
struct SelfReferenceDrop {
  bool unfolded_some = false;  // new pairs were made
  bool reshaped = false;       // pairs were removed or added
};

SelfReferenceDrop drop_self_referential_records(RuleStructure& s) {
  // The pairs kept are compacted in place, the unfolded ones follow.
  std::vector<Unification> unfolded;
  size_t kept = 0;
  for (size_t i = 0; i < s.unifications.size(); ++i) {
    Unification& pair = s.unifications[i];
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
    if (kept != i) s.unifications[kept] = std::move(pair);
    ++kept;
  }
  SelfReferenceDrop drop;
  drop.unfolded_some = !unfolded.empty();
  drop.reshaped = drop.unfolded_some || kept != s.unifications.size();
  s.unifications.resize(kept);
  for (Unification& pair : unfolded) s.unifications.push_back(std::move(pair));
  return drop;
}

// The names bound in a rule, asked about for every variable occurrence: an
// open-addressed table of views into the rule's own maps, which do not
// change while variables are eliminated.
class BoundNames {
 public:
  explicit BoundNames(const RuleStructure& s) {
    const size_t count = s.variable_columns.size() + s.extra_vocabulary.size();
    while (slots_.size() < 2 * count + 2) slots_.resize(std::max<size_t>(16, 2 * slots_.size()));
    for (const auto& [name, column] : s.variable_columns) insert(name);
    for (const auto& [name, sql] : s.extra_vocabulary) insert(name);
  }

  bool contains(std::string_view name) const { return contains(name, name_hash(name)); }
  // With the name's hash already taken.
  bool contains(std::string_view name, uint64_t hash) const {
    for (size_t i = slot_of(hash);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].data() == nullptr) return false;
      if (slots_[i] == name) return true;
    }
  }

 private:
  size_t slot_of(uint64_t hash) const { return (hash >> 32) & (slots_.size() - 1); }
  void insert(std::string_view name) {
    for (size_t i = slot_of(name_hash(name));; i = (i + 1) & (slots_.size() - 1)) {
      // A string's data is never null: a null view marks a free slot.
      if (slots_[i].data() == nullptr) {
        slots_[i] = name;
        return;
      }
      if (slots_[i] == name) return;
    }
  }

  std::vector<std::string_view> slots_;  // a power of two, at most half full
};

// The variables found eliminable, asked about for every pair side in every
// pass: an open-addressed table by the names' hashes. The names are kept,
// since the nodes they were read from are replaced as elimination goes on.
class NameSet {
 public:
  bool contains(std::string_view name) const { return contains(name, name_hash(name)); }
  bool contains(std::string_view name, uint64_t hash) const {
    if (slots_.empty()) return false;
    for (size_t i = slot_of(hash);; i = (i + 1) & (slots_.size() - 1)) {
      if (!used_[i]) return false;
      if (slots_[i] == name) return true;
    }
  }
  void insert(std::string_view name, uint64_t hash) {
    if (contains(name, hash)) return;
    if (2 * (count_ + 1) > slots_.size()) grow();
    place(std::string(name), hash);
  }
  // The names in a set of their own, for the few callers that take one.
  VarSet as_var_set() const {
    VarSet names;
    for (size_t i = 0; i < slots_.size(); ++i)
      if (used_[i]) names.insert(slots_[i]);
    return names;
  }

 private:
  size_t slot_of(uint64_t hash) const { return (hash >> 32) & (slots_.size() - 1); }
  // Skips a name already present.
  void place(std::string name, uint64_t hash) {
    for (size_t i = slot_of(hash);; i = (i + 1) & (slots_.size() - 1)) {
      if (!used_[i]) {
        slots_[i] = std::move(name);
        used_[i] = 1;
        ++count_;
        return;
      }
      if (slots_[i] == name) return;
    }
  }
  void grow() {
    std::vector<std::string> old = std::move(slots_);
    std::vector<uint8_t> old_used = std::move(used_);
    slots_.assign(std::max<size_t>(16, 2 * old.size()), std::string());
    used_.assign(slots_.size(), 0);
    count_ = 0;
    for (size_t i = 0; i < old.size(); ++i)
      if (old_used[i]) place(std::move(old[i]), name_hash(old[i]));
  }

  std::vector<std::string> slots_;  // a power of two, at most half full
  std::vector<uint8_t> used_;
  size_t count_ = 0;
};

// Calls `visit` with the name of every variable in `node` (combines left
// out, empty names skipped; with `skip_top` the node itself is not taken as
// a variable) until it returns false; returns false when it did.
template <typename Visit>
bool each_variable(const Json& node, bool skip_top, Visit&& visit) {
  SmallStack<const Json*> stack{&node};
  std::string number;
  bool top = skip_top;
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    if (current->is_array()) {
      for (const Json& item : current->as_array()) stack.push_back(&item);
      top = false;
      continue;
    }
    if (!current->is_object()) continue;
    if (!top) {
      if (const Json* value = current->get("variable")) {
        const std::string_view text = variable_name_view(*value, number);
        if (!text.empty() && !visit(text)) return false;
      }
    }
    top = false;
    for (const auto& [key, value] : current->as_object().entries())
      if (std::string_view(key) != "combine" && (value.is_object() || value.is_array())) stack.push_back(&value);
  }
  return true;
}

class Eliminator {
 public:
  Eliminator(RuleStructure& s, bool complete) : s_(s), complete_(complete), bound_(s) {
    // One walk per expression notes the mentioned variables (combines left
    // out) that are not bound, and makes the expression's name summary.
    select_masks_.reserve(s.select.size());
    for (const auto& [column, expression] : s.select) select_masks_.push_back(survey(expression, true));
    pair_masks_.reserve(2 * s.unifications.size());
    for (const Unification& pair : s.unifications) {
      pair_masks_.push_back(survey(pair.left, false));
      pair_masks_.push_back(survey(pair.right, false));
    }
    constraint_masks_.reserve(s.constraints.size());
    for (const Json& constraint : s.constraints) constraint_masks_.push_back(survey(constraint, false));
    unnesting_masks_.reserve(s.unnestings.size());
    for (const Unnesting& unnesting : s.unnestings) unnesting_masks_.push_back(survey(unnesting.list, false));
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
      drop_settled_pairs();
      for (size_t i = 0; i < s_.unifications.size(); ++i) {
        changed |= substitute(i);
        if (complete_) changed |= assign_record_fields(i);
      }
      // Unfolded fields are new pairs that the next pass looks at.
      if (complete_) {
        const SelfReferenceDrop drop = drop_self_referential_records(s_);
        changed |= drop.unfolded_some;
        // Pairs left or came: their summaries are made again when needed.
        if (drop.reshaped) pair_masks_.clear();
      }
    }
  }

 private:
  // Bound: a column's or unnested value's variable, or a name of the vocabulary
  // (neither changes while variables are eliminated).
  bool is_bound(std::string_view name) const { return bound_.contains(name); }
  bool all_bound(const Json& expression) const {
    return each_variable(expression, false, [this](std::string_view name) { return is_bound(name); });
  }

  // The variable that `a` names when it may be replaced by `b`.
  std::optional<std::string> substitutable(const Json& a, const Json& b) const {
    const Json* value = a.is_object() ? a.get("variable") : nullptr;
    if (value == nullptr) return std::nullopt;
    std::string number;
    const std::string_view name = variable_name_view(*value, number);
    // Empty names are never eliminable.
    if (!eliminable_.contains(name)) return std::nullopt;
    // Neither an expression that mentions the variable (the variable itself
    // included) nor, for an internal variable, one over values that are not
    // bound: a user variable takes whatever it equals, an internal one only
    // an expression over bound values.
    if (blocks_substitution(b, name, is_internal(name))) return std::nullopt;
    return std::string(name);
  }

  // Whether `b` mentions `name` (combines included) or, when `internal`, a
  // variable outside combines that is not bound; one walk for both.
  bool blocks_substitution(const Json& b, std::string_view name, bool internal) const {
    struct Item {
      const Json* node;
      bool in_combine;
    };
    SmallStack<Item> stack{{&b, false}};
    std::string number;
    while (!stack.empty()) {
      const Item item = stack.back();
      stack.pop_back();
      if (item.node->is_array()) {
        for (const Json& child : item.node->as_array())
          if (child.is_container()) stack.push_back({&child, item.in_combine});
        continue;
      }
      if (!item.node->is_object()) continue;
      for (const auto& [entry_key, value] : item.node->as_object().entries()) {
        const std::string_view key = entry_key;
        if (key == "variable") {
          const std::string_view text = variable_name_view(value, number);
          if (text == name) return true;
          if (internal && !item.in_combine && !text.empty() && !is_bound(text)) return true;
        }
        if (value.is_container()) stack.push_back({&value, item.in_combine || key == "combine"});
      }
    }
    return false;
  }

  // replace_variable_everywhere, walking only the expressions whose summary
  // may mention `name`. The replacement is taken over: every occurrence but
  // the last gets a copy, the last gets the replacement itself.
  void replace(std::string_view name, Json replacement) {
    s_.log_replacement(name, replacement);
    if (pair_masks_.size() != 2 * s_.unifications.size()) {
      pair_masks_.clear();
      pair_masks_.reserve(2 * s_.unifications.size());
      for (const Unification& pair : s_.unifications) {
        pair_masks_.push_back(mention_summary(pair.left));
        pair_masks_.push_back(mention_summary(pair.right));
      }
    }
    const uint64_t bit = name_bits(name);
    const uint64_t added = mention_summary(replacement);
    // The occurrences are disjoint subtrees (a replaced node is not entered),
    // so they can all be found first and filled afterwards.
    targets_.clear();
    auto collect = [&](Json& node, uint64_t& mask) {
      if ((mask & bit) != bit) return;
      find_variable_nodes(name, node, targets_);
      mask |= added;
    };
    size_t i = 0;
    for (auto& [column, expression] : s_.select) collect(expression, select_masks_[i++]);
    i = 0;
    for (Unification& pair : s_.unifications) {
      collect(pair.left, pair_masks_[i++]);
      collect(pair.right, pair_masks_[i++]);
    }
    i = 0;
    for (Json& constraint : s_.constraints) collect(constraint, constraint_masks_[i++]);
    i = 0;
    for (Unnesting& unnesting : s_.unnestings) collect(unnesting.list, unnesting_masks_[i++]);
    if (targets_.empty()) return;
    for (size_t k = 0; k + 1 < targets_.size(); ++k) *targets_[k] = replacement;
    *targets_.back() = std::move(replacement);
  }

  // A substituted pair says "e == e" once its variable is replaced, and the
  // next pass drops it. It is emptied instead (two nulls, also equal and
  // also dropped), so that its replacement is taken over rather than copied
  // into the pair and the pair is not walked by later substitutions.
  bool substitute(size_t i) {
    Unification& pair = s_.unifications[i];
    // The side that replaces does not mention the replaced variable, so the
    // substitution leaves it as it is.
    if (std::optional<std::string> name = substitutable(pair.left, pair.right)) {
      // The second orientation looks at the pair as it was before the first;
      // neither substitution changes what it depends on.
      std::optional<std::string> back = substitutable(pair.right, pair.left);
      Json left = std::move(pair.left);
      Json right = std::move(pair.right);
      replace(*name, std::move(right));
      if (back) replace(*back, std::move(left));
      return true;
    }
    if (std::optional<std::string> name = substitutable(pair.right, pair.left)) {
      Json left = std::move(pair.left);
      pair.right = Json();
      replace(*name, std::move(left));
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
      if (!is_record_literal(a) || a == b || !all_bound(b)) continue;
      VarSet of_b;
      all_mentioned_variables_full(b, of_b, true);
      std::vector<std::pair<std::string, Json>> assignments =
          collect_record_assignments(a, b, eliminable_.as_var_set(), of_b);
      for (auto& [name, subscript] : assignments) replace(name, std::move(subscript));
      changed |= !assignments.empty();
    }
    return changed;
  }

  // The name summary of an expression (combines included), noting on the
  // way each mentioned variable outside combines that is not bound; with
  // `skip_top` the expression itself is not noted as a variable.
  uint64_t survey(const Json& node, bool skip_top) {
    struct Item {
      const Json* node;
      bool noted;  // outside combines, and not a skipped top
    };
    uint64_t mask = 0;
    SmallStack<Item> stack{{&node, !skip_top}};
    std::string number;
    while (!stack.empty()) {
      const Item item = stack.back();
      stack.pop_back();
      const Json* current = item.node;
      // Below a skipped top, or outside combines, names are noted.
      const bool outside = item.noted || current == &node;
      if (current->is_array()) {
        for (const Json& child : current->as_array())
          if (child.is_container()) stack.push_back({&child, outside});
        continue;
      }
      if (!current->is_object()) continue;
      for (const auto& [entry_key, value] : current->as_object().entries()) {
        if (!value.is_container()) continue;
        const std::string_view key = entry_key;
        if (key == "variable" && value.is_object() && value.get("var_name") != nullptr) {
          const std::string_view text = variable_name_view(value, number);
          const uint64_t hash = name_hash(text);
          mask |= name_bits_of_hash(hash);
          if (item.noted && !text.empty() && !bound_.contains(text, hash)) {
            eliminable_.insert(text, hash);
          }
        }
        stack.push_back({&value, outside && key != "combine"});
      }
    }
    return mask;
  }

  // Pairs that say "e == e" say nothing; their summaries go with them.
  void drop_settled_pairs() {
    const bool aligned = pair_masks_.size() == 2 * s_.unifications.size();
    size_t kept = 0;
    for (size_t i = 0; i < s_.unifications.size(); ++i) {
      Unification& pair = s_.unifications[i];
      if (pair.left == pair.right) continue;
      if (kept != i) {
        s_.unifications[kept] = std::move(pair);
        if (aligned) {
          pair_masks_[2 * kept] = pair_masks_[2 * i];
          pair_masks_[2 * kept + 1] = pair_masks_[2 * i + 1];
        }
      }
      ++kept;
    }
    s_.unifications.resize(kept);
    if (aligned) pair_masks_.resize(2 * kept);
  }

  RuleStructure& s_;
  bool complete_;
  const BoundNames bound_;
  NameSet eliminable_;
  // Summaries of the expressions: select, constraints and unnestings keep
  // their places for the whole run, the pairs (left and right sides in turn)
  // until pairs are unfolded.
  std::vector<uint64_t> select_masks_;
  std::vector<uint64_t> constraint_masks_;
  std::vector<uint64_t> unnesting_masks_;
  std::vector<uint64_t> pair_masks_;
  std::vector<Json*> targets_;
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
  if (sql_only) return;
  std::optional<std::string> survivor = extract_var_name(replacement);
  if (!survivor) return;
  // Map iterators survive the insertion of the survivor's list.
  auto replaced = synonym_log.find(variable);
  std::vector<LogicalVariable>& log = synonym_log[std::move(*survivor)];
  if (replaced != synonym_log.end() && &replaced->second == &log) {
    const std::vector<LogicalVariable> earlier = log;
    log.push_back({std::string(variable), this_predicate_name, !is_internal(variable)});
    log.insert(log.end(), earlier.begin(), earlier.end());
    return;
  }
  log.push_back({std::string(variable), this_predicate_name, !is_internal(variable)});
  if (replaced != synonym_log.end()) log.insert(log.end(), replaced->second.begin(), replaced->second.end());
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

void RuleStructure::replace_variables_everywhere(std::map<std::string, Json, std::less<>>&& replacements) {
  if (replacements.empty()) return;
  // The occurrences are disjoint subtrees, found first and filled afterwards:
  // the last occurrence of each replacement takes it over, the others get
  // copies.
  std::vector<std::pair<Json*, Json*>> targets;
  for (auto& [column, expression] : select) find_replaced_nodes(replacements, expression, targets);
  for (Unification& pair : unifications) {
    find_replaced_nodes(replacements, pair.left, targets);
    find_replaced_nodes(replacements, pair.right, targets);
  }
  for (Json& constraint : constraints) find_replaced_nodes(replacements, constraint, targets);
  for (Unnesting& unnesting : unnestings) find_replaced_nodes(replacements, unnesting.list, targets);
  std::vector<std::pair<const Json*, size_t>> remaining;
  for (const auto& target : targets) {
    const Json* replacement = target.second;
    auto it = std::find_if(remaining.begin(), remaining.end(), [&](const auto& r) { return r.first == replacement; });
    if (it == remaining.end()) {
      remaining.emplace_back(replacement, 1);
    } else {
      ++it->second;
    }
  }
  for (const auto& [node, replacement] : targets) {
    const Json* wanted = replacement;
    auto it = std::find_if(remaining.begin(), remaining.end(), [&](const auto& r) { return r.first == wanted; });
    if (--it->second == 0) {
      *node = std::move(*replacement);
    } else {
      *node = *replacement;
    }
  }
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
