// Functor expansion. An application «M := F(A: B)» copies F to M and copies
// every dependency of F that reads A (directly or not), rewiring the copies to
// each other and to B:
//   F(x) :- G(x);  G(x) :- A(x);  M := F(A: B)
//   =>  M(x) :- G_f1(x);  G_f1(x) :- B(x)
// Dependency copies are shared between applications with the same effective
// replacements. Afterwards the predicates that provably have no rows (those
// that can only read "nil", the empty relation) are taken out.
#include "velorin/compiler/functors.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "velorin/common/compile_error.h"
#include "velorin/common/small_stack.h"
#include "velorin/common/warnings.h"
#include "velorin/compiler/annotations.h"
#include "velorin/parser/expression.h"
#include "velorin/parser/parse.h"
#include "velorin/parser/traverse.h"

namespace velorin::compiler {

namespace {

constexpr std::string_view kMake = "@Make";
constexpr std::string_view kNil = "nil";
constexpr const char* kNeedsPredicate = "This annotation requires predicate symbol as the first positional argument.";

using Renames = std::map<std::string, std::string, std::less<>>;

// Calls f on every "predicate_name" value below `value`, skipping the values of
// the keys for which skip(key) holds. An explicit stack: expression trees can
// be deep.
template <typename Skip, typename F>
void visit_predicate_names(const Json& value, Skip&& skip, F&& f) {
  SmallStack<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (node->is_array()) {
      for (const Json& item : node->as_array())
        if (item.is_container()) stack.push_back(&item);
    } else if (node->is_object()) {
      for (const auto& [key, child] : node->as_object()) {
        if (std::string_view(key) == "predicate_name") {
          f(child);
        } else if (child.is_container() && !skip(std::string_view(key))) {
          stack.push_back(&child);
        }
      }
    }
  }
}

constexpr auto kSkipNothing = [](std::string_view) { return false; };

// Inserts a name, allocating only when it is new.
void add_name(PredicateSet& names, std::string_view name) {
  auto it = names.lower_bound(name);
  if (it == names.end() || *it != name) names.emplace_hint(it, name);
}

// Looks names up in the renames. Applications rename a handful of
// predicates: a scan that rejects most names by their size beats a walk down
// the map.
class RenameLookup {
 public:
  explicit RenameLookup(const Renames& renames) : renames_(renames), scan_(renames.size() <= few_.size()) {
    if (scan_)
      for (const auto& [from, to] : renames) few_[count_++] = {from, &to};
  }
  const std::string* operator()(std::string_view name) const {
    if (!scan_) {
      auto it = renames_.find(name);
      return it != renames_.end() ? &it->second : nullptr;
    }
    for (size_t i = 0; i < count_; ++i)
      if (few_[i].first.size() == name.size() && few_[i].first == name) return few_[i].second;
    return nullptr;
  }

 private:
  const Renames& renames_;
  std::array<std::pair<std::string_view, const std::string*>, 8> few_;
  const bool scan_;
  size_t count_ = 0;
};

// Renames predicates at any depth; a "predicate_name" equal to `keep` stays.
void rename_walk(Json& value, const Renames& renames, std::string_view keep = {}) {
  if (renames.empty()) return;
  const RenameLookup renamed(renames);
  SmallStack<Json*> stack{&value};
  while (!stack.empty()) {
    Json* node = stack.back();
    stack.pop_back();
    if (node->is_array()) {
      for (Json& item : node->as_array_mut())
        if (item.is_container()) stack.push_back(&item);
    } else if (node->is_object()) {
      for (auto& [key, child] : node->as_object_mut()) {
        if (std::string_view(key) == "predicate_name") {
          if (!child.is_string() || child.as_str() == keep) continue;
          if (const std::string* to = renamed(child.as_str())) child = Json(*to);
        } else if (child.is_container()) {
          stack.push_back(&child);
        }
      }
    }
  }
}

// A copy of `value` renamed as rename_walk(copy, renames) would, made in one
// pass. Each container gets all its children at once (after a reserve), so the
// pointers to them on the explicit stack stay valid.
Json renamed_copy(const Json& value, const Renames& renames) {
  if (!value.is_container()) return value;
  const RenameLookup renamed(renames);
  auto empty_like = [](const Json& node) { return node.is_array() ? Json::array() : Json::object(); };
  Json result = empty_like(value);
  SmallStack<std::pair<const Json*, Json*>> stack{{&value, &result}};
  while (!stack.empty()) {
    auto [from, to] = stack.back();
    stack.pop_back();
    if (from->is_array()) {
      const JsonArray& items = from->as_array();
      JsonArray& copies = to->as_array_mut();
      copies.reserve(items.size());
      for (const Json& item : items) {
        if (item.is_container()) {
          stack.push_back({&item, &copies.emplace_back(empty_like(item))});
        } else {
          copies.emplace_back(item);
        }
      }
    } else {
      const JsonObject& members = from->as_object();
      JsonObject::Entries& copies = to->as_object_mut().entries();
      copies.reserve(members.size());
      for (const auto& [key, child] : members) {
        if (std::string_view(key) == "predicate_name") {
          // Names are not looked into, as in rename_walk; an empty one stays.
          const std::string* name = child.is_string() && !child.as_str().empty() ? renamed(child.as_str()) : nullptr;
          copies.emplace_back(key, name != nullptr ? Json(*name) : child);
        } else if (child.is_container()) {
          stack.push_back({&child, &copies.emplace_back(key, empty_like(child)).second});
        } else {
          copies.emplace_back(key, child);
        }
      }
    }
  }
  return result;
}

void set_head_name(Json& rule, std::string name) { rule.at("head").set("predicate_name", Json(std::move(name))); }

std::string full_text_of(const Json& rule) {
  const Json* text = rule.get("full_text");
  return text != nullptr && text->is_string() ? std::string(text->as_str()) : std::string();
}

// Names read by a rule: its body and its head's record (not the head's name).
template <typename Skip, typename F>
void visit_rule_reads(const Json& rule, Skip&& skip, F&& f) {
  if (const Json* body = rule.get("body")) visit_predicate_names(*body, skip, f);
  if (const Json* record = required(rule, "head").get("record")) visit_predicate_names(*record, skip, f);
}

void add_reads(const Json& rule, PredicateSet& reads) {
  visit_rule_reads(rule, kSkipNothing, [&](const Json& name) { add_name(reads, name.as_str()); });
}

bool intersects(const PredicateSet& a, const PredicateSet& b) {
  const PredicateSet& small = a.size() <= b.size() ? a : b;
  const PredicateSet& large = a.size() <= b.size() ? b : a;
  for (const std::string& x : small)
    if (large.contains(x)) return true;
  return false;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// The literal object of an expression, or null.
const Json* literal_of(const Json& expression) {
  const Json* literal = expression.is_object() ? expression.get("literal") : nullptr;
  return literal != nullptr && literal->is_object() ? literal : nullptr;
}

// Text under literal → kind → key (e.g. "the_predicate" → "predicate_name").
std::optional<std::string> literal_text(const Json& expression, std::string_view kind, std::string_view key) {
  const Json* literal = literal_of(expression);
  const Json* inner = literal != nullptr ? literal->get(kind) : nullptr;
  const Json* text = inner != nullptr && inner->is_object() ? inner->get(key) : nullptr;
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return std::string(text->as_str());
}

std::optional<std::string> predicate_literal_name(const Json& expression) {
  return literal_text(expression, "the_predicate", "predicate_name");
}

const Json* argument(const std::vector<std::pair<std::string, const Json*>>& args, std::string_view name) {
  for (const auto& [key, value] : args)
    if (key == name) return value;
  return nullptr;
}

std::optional<Replacement> read_replacement(const Json& expression) {
  if (auto name = predicate_literal_name(expression)) return Replacement{Replacement::Kind::kPredicate, *name};
  if (auto text = literal_text(expression, "the_string", "the_string"))
    return Replacement{Replacement::Kind::kText, *text};
  if (auto number = literal_text(expression, "the_number", "number"))
    return Replacement{Replacement::Kind::kNumber, *number};
  return std::nullopt;
}

}  // namespace

MakeInstruction read_make_instruction(const Json& rule) {
  const auto args = field_values(rule.at("head"));
  const Json* target = argument(args, "0");
  std::optional<std::string> new_name = target != nullptr ? predicate_literal_name(*target) : std::nullopt;
  if (!new_name) throw CompileError(kNeedsPredicate, full_text_of(rule));
  MakeInstruction instruction;
  instruction.new_name = std::move(*new_name);
  auto bad = [&] { return "Bad @Make instruction for " + instruction.new_name; };
  const Json* functor = argument(args, "1");
  std::optional<std::string> functor_name = functor != nullptr ? predicate_literal_name(*functor) : std::nullopt;
  if (!functor_name) throw CompileError(bad(), full_text_of(rule));
  instruction.functor = std::move(*functor_name);
  const Json* replacements = argument(args, "2");
  if (replacements == nullptr) return instruction;
  const Json* record = replacements->is_object() ? replacements->get("record") : nullptr;
  const Json* fields = record != nullptr && record->is_object() ? record->get("field_value") : nullptr;
  if (fields == nullptr || !fields->is_array()) throw CompileError(bad(), full_text_of(rule));
  // Each replacement names the argument predicate and what stands for it; a
  // positional, rest or computed value names nothing that could be replaced.
  for (const Json& field : fields->as_array()) {
    const Json& name = field.at("field");
    const Json* value = field.at("value").get("expression");
    std::optional<Replacement> replacement = value != nullptr ? read_replacement(*value) : std::nullopt;
    if (!name.is_string() || name.as_str() == "*" || !replacement) throw CompileError(bad(), full_text_of(rule));
    instruction.replacements.insert_or_assign(std::string(name.as_str()), std::move(*replacement));
  }
  return instruction;
}

std::map<std::string, std::vector<size_t>, std::less<>> defined_predicates_rules(const JsonArray& rules) {
  std::map<std::string, std::vector<size_t>, std::less<>> result;
  auto it = result.end();
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string_view head = head_name(rules[i]);
    // A predicate's rules usually stand together: the previous one's entry
    // is tried first.
    if (it == result.end() || it->first != head) {
      it = result.lower_bound(head);
      if (it == result.end() || it->first != head)
        it = result.emplace_hint(it, std::string(head), std::vector<size_t>{});
    }
    it->second.push_back(i);
  }
  return result;
}

PredicateSet extract_predicate_names(const Json& value) {
  PredicateSet names;
  visit_predicate_names(value, kSkipNothing, [&](const Json& name) { add_name(names, name.as_str()); });
  return names;
}

void walk_replace_predicate(Json& value, std::string_view old_name, std::string_view new_name) {
  rename_walk(value, Renames{{std::string(old_name), std::string(new_name)}});
}

void replace_predicates(Json& value, const Renames& renames) { rename_walk(value, renames); }

PredicateSet walk_with_taboo(const Json& value, const PredicateSet& names, const PredicateSet& taboo) {
  PredicateSet found;
  visit_predicate_names(value, [&](std::string_view key) { return taboo.contains(key); }, [&](const Json& name) {
    if (name.is_string() && names.contains(name.as_str())) add_name(found, name.as_str());
  });
  return found;
}

JsonArray parse_rules(std::string_view program_text) {
  // Parsing a file resets the function-mode flag; the user's program may have
  // switched it on, and generated text must not switch it off behind its back.
  const bool fun_mode = parser::fun_mode();
  try {
    Json program = parser::parse_file(program_text, std::nullopt, {});
    parser::fun_mode() = fun_mode;
    return std::move(program.at("rule").as_array_mut());
  } catch (const ParsingException& e) {
    parser::fun_mode() = fun_mode;
    throw CompileError("Failed to parse generated program: " + e.message);
  }
}

std::vector<MakeInstruction> read_make_instructions(const JsonArray& rules) {
  std::vector<MakeInstruction> instructions;
  for (const Json& rule : rules)
    if (head_name(rule) == kMake) instructions.push_back(read_make_instruction(rule));
  return sort_make_instructions(std::move(instructions));
}

std::vector<MakeInstruction> sort_make_instructions(std::vector<MakeInstruction> instructions) {
  // Positions are sorted, so that each instruction moves once.
  std::vector<uint32_t> order(instructions.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return instructions[a].new_name < instructions[b].new_name; });
  std::vector<MakeInstruction> sorted;
  sorted.reserve(instructions.size());
  for (uint32_t i : order) sorted.push_back(std::move(instructions[i]));
  return sorted;
}

MakeResult run_makes_with_deps(JsonArray rules) {
  std::vector<MakeInstruction> instructions = read_make_instructions(rules);
  if (instructions.empty()) return {std::move(rules), {}, 0, 0, {}};
  Functors registry(std::move(rules));
  JsonArray expanded = registry.make_all(instructions);
  return registry.take_result(std::move(expanded));
}

// ---------------------------------------------------------------------------
// Registry

Functors::Functors(JsonArray rules) : extended_rules_(std::move(rules)) {
  rules_of_ = defined_predicates_rules(extended_rules_);
  // Both maps in name order: each entry goes in at the end.
  for (const auto& [predicate, indices] : rules_of_) {
    PredicateSet& reads = direct_args_.emplace_hint(direct_args_.end(), predicate, PredicateSet{})->second;
    for (size_t i : indices) add_reads(extended_rules_[i], reads);
  }
}

void Functors::replace_rules(JsonArray rules, const PredicateSet& changed) {
  replace_rules(std::move(rules), changed, {}, {});
}

void Functors::replace_rules(JsonArray rules, const PredicateSet& changed, const std::vector<size_t>& known,
                             const std::vector<std::string_view>& known_reads) {
  // Only a rule that had a changed head or is new can have one now: the
  // others keep their heads and positions. Those rules are the ones listed
  // under the changed heads and those past the old rules, and only they are
  // looked at.
  const size_t old_count = std::max(extended_rules_.size(), taken_count_);
  taken_count_ = 0;
  extended_rules_ = std::move(rules);
  args_.clear();
  std::vector<size_t> candidates;
  for (const std::string& predicate : changed) {
    if (auto listed = rules_of_.find(predicate); listed != rules_of_.end()) {
      candidates.insert(candidates.end(), listed->second.begin(), listed->second.end());
      rules_of_.erase(listed);
    }
    direct_args_.erase(predicate);
  }
  std::sort(candidates.begin(), candidates.end());
  for (size_t i = old_count; i < extended_rules_.size(); ++i) candidates.push_back(i);
  const NameLookup changed_names(changed);
  auto next_known = known.begin();
  // A predicate's rules usually stand together: the entries of the previous
  // rule's head are reused (map nodes stay put).
  const std::string* last = nullptr;
  std::vector<size_t>* last_rules = nullptr;
  PredicateSet* last_reads = nullptr;
  for (size_t i : candidates) {
    if (i >= extended_rules_.size()) break;  // a rule list shorter than promised
    const std::string* name = changed_names.find(head_name(extended_rules_[i]));
    if (name == nullptr) continue;
    if (name != last) {
      last = name;
      last_rules = &rules_of_[*name];
      last_reads = &direct_args_[*name];
    }
    last_rules->push_back(i);
    PredicateSet& reads = *last_reads;
    while (next_known != known.end() && *next_known < i) ++next_known;
    if (next_known == known.end() || *next_known != i)
      add_reads(extended_rules_[i], reads);
    else if (i == known.front())  // the known reads are those of all the known rules
      for (std::string_view read : known_reads) add_name(reads, read);
  }
}

std::vector<const Json*> Functors::rules_of(std::string_view predicate) const {
  std::vector<const Json*> result;
  if (auto it = rules_of_.find(predicate); it != rules_of_.end())
    for (size_t i : it->second) result.push_back(&extended_rules_[i]);
  return result;
}

std::vector<size_t> Functors::annotation_and_rule_positions(const PredicateSet& heads) const {
  std::vector<size_t> positions;
  auto add = [&](const std::vector<size_t>& indices) {
    positions.insert(positions.end(), indices.begin(), indices.end());
  };
  // The annotations stand together in name order.
  for (auto it = rules_of_.lower_bound(std::string_view("@")); it != rules_of_.end() && it->first.starts_with('@');
       ++it)
    add(it->second);
  for (const std::string& head : heads)
    if (!head.starts_with('@'))
      if (auto it = rules_of_.find(head); it != rules_of_.end()) add(it->second);
  std::sort(positions.begin(), positions.end());
  return positions;
}

std::vector<std::pair<std::string_view, const PredicateSet*>> Functors::defined_predicate_reads() const {
  static const PredicateSet kNone;
  std::vector<std::pair<std::string_view, const PredicateSet*>> names;
  names.reserve(rules_of_.size());
  // Both maps are in name order: one pass over each pairs them up.
  auto reads = direct_args_.begin();
  for (const auto& entry : rules_of_) {
    const std::string_view name = entry.first;
    while (reads != direct_args_.end() && std::string_view(reads->first) < name) ++reads;
    const bool known = reads != direct_args_.end() && reads->first == name;
    names.emplace_back(name, known ? &reads->second : &kNone);
  }
  return names;
}

std::vector<std::string> Functors::defined_predicates() const {
  std::vector<std::string> names;
  names.reserve(rules_of_.size());
  for (const auto& entry : rules_of_) names.push_back(entry.first);
  return names;
}

const PredicateSet& Functors::direct_args(std::string_view predicate) const {
  static const PredicateSet kNone;
  auto it = direct_args_.find(predicate);
  return it != direct_args_.end() ? it->second : kNone;
}

// Everything reachable from the predicate over at least one read. A walk with
// a visited set (rather than a recursion with an in-progress marker) gives the
// whole closure also for members of cycles, and closures already known are
// taken over whole.
const PredicateSet& Functors::args_of(std::string_view predicate) {
  static const PredicateSet kNone;
  if (auto known = args_.find(predicate); known != args_.end()) return known->second;
  auto direct = direct_args_.find(predicate);
  if (direct == direct_args_.end()) return kNone;
  PredicateSet closure;
  std::vector<std::string_view> stack(direct->second.begin(), direct->second.end());
  while (!stack.empty()) {
    const std::string_view next = stack.back();
    stack.pop_back();
    // The name is made only for a predicate not met before.
    auto at = closure.lower_bound(next);
    if (at != closure.end() && *at == next) continue;
    closure.emplace_hint(at, next);
    if (auto known = args_.find(next); known != args_.end()) {
      closure.insert(known->second.begin(), known->second.end());
      continue;
    }
    if (auto reads = direct_args_.find(next); reads != direct_args_.end())
      for (const std::string& read : reads->second)
        if (!closure.contains(read)) stack.push_back(read);
  }
  return args_.emplace(std::string(predicate), std::move(closure)).first->second;
}

std::string Functors::get_constant_function(const std::string& key) {
  if (auto it = constants_.find(key); it != constants_.end()) return it->second;
  std::string name = "BralixCompilerConstant" + std::to_string(constants_.size());
  constants_.emplace(key, name);
  constant_order_.emplace_back(key, name);
  return name;
}

MakeResult Functors::take_result(JsonArray expanded) {
  return {std::move(expanded), std::move(made_), copies_.first, copies_.second, std::move(copied_)};
}

void Functors::update_structure(JsonArray new_rules) { register_rules(std::move(new_rules), true); }

void Functors::register_rules(JsonArray new_rules, bool read) {
  PredicateSet defined;
  for (Json& rule : new_rules) {
    std::string head(head_name(rule));
    if (read) add_reads(rule, direct_args_[head]);
    rules_of_[head].push_back(extended_rules_.size());
    extended_rules_.push_back(std::move(rule));
    defined.insert(std::move(head));
  }
  drop_stale_closures(defined);
}

void Functors::register_copies(JsonArray made, const std::vector<std::pair<std::string_view, size_t>>& groups) {
  PredicateSet defined;
  size_t index = extended_rules_.size();
  for (const auto& [copy, count] : groups) {
    auto known = rules_of_.lower_bound(copy);
    if (known == rules_of_.end() || known->first != copy) known = rules_of_.emplace_hint(known, copy, std::vector<size_t>{});
    for (size_t i = 0; i < count; ++i) known->second.push_back(index++);
    add_name(defined, copy);
  }
  for (Json& rule : made) extended_rules_.push_back(std::move(rule));
  drop_stale_closures(defined);
}

void Functors::drop_stale_closures(const PredicateSet& defined) {
  // Only closures that reach a predicate with new rules can have grown.
  const NameLookup defined_names(defined);
  auto reaches = [&](const PredicateSet& closure) {
    // A short closure's names are each checked against the few defined ones.
    if (closure.size() > 16) return intersects(closure, defined);
    return std::any_of(closure.begin(), closure.end(),
                       [&](const std::string& name) { return defined_names.contains(name); });
  };
  for (auto it = args_.begin(); it != args_.end();) {
    if (defined_names.contains(it->first) || reaches(it->second))
      it = args_.erase(it);
    else
      ++it;
  }
}

JsonArray Functors::make_all(const std::vector<MakeInstruction>& instructions) {
  const size_t copies_begin = extended_rules_.size();
  copied_.clear();
  PredicateSet waiting;
  for (const MakeInstruction& instruction : instructions) waiting.insert(instruction.new_name);
  while (!waiting.empty()) {
    bool applied = false;
    for (const MakeInstruction& instruction : instructions) {
      if (!waiting.contains(instruction.new_name) || !ready(instruction, waiting)) continue;
      apply(instruction);
      waiting.erase(instruction.new_name);
      applied = true;
    }
    if (!applied) {
      report_stuck(instructions, waiting);
      throw CompileError("Could not resolve Make order for: " +
                         join(std::vector<std::string>(waiting.begin(), waiting.end()), ", "));
    }
  }
  remove_empty_predicates();
  copies_ = {copies_begin, extended_rules_.size()};
  JsonArray result = std::move(extended_rules_);
  for (Json& rule : constant_rules()) result.push_back(std::move(rule));
  return result;
}

bool Functors::ready(const MakeInstruction& instruction, const PredicateSet& waiting) {
  if (waiting.contains(instruction.functor)) return false;
  if (intersects(args_of(instruction.functor), waiting)) return false;
  for (const auto& [argument, replacement] : instruction.replacements)
    if (replacement.kind == Replacement::Kind::kPredicate && waiting.contains(replacement.value)) return false;
  return true;
}

void Functors::report_stuck(const std::vector<MakeInstruction>& instructions, const PredicateSet& waiting) {
  for (const MakeInstruction& instruction : instructions) {
    if (!waiting.contains(instruction.new_name)) continue;
    std::vector<std::string> waiting_args;
    for (const std::string& arg : args_of(instruction.functor))
      if (waiting.contains(arg)) waiting_args.push_back(arg);
    std::vector<std::string> waiting_values;
    for (const auto& [argument, replacement] : instruction.replacements)
      if (replacement.kind == Replacement::Kind::kPredicate && waiting.contains(replacement.value))
        waiting_values.push_back(replacement.value);
    warn("[STUCK] " + instruction.new_name + " applicant=" + instruction.functor +
         " app_in_nb=" + (waiting.contains(instruction.functor) ? "true" : "false") +
         " app_args_inter=" + join(waiting_args, ",") + " av_inter=" + join(waiting_values, ","));
  }
}

void Functors::apply(const MakeInstruction& instruction) {
  const std::string& functor = instruction.functor;
  // Closures are only added until the copies are registered (which drops the
  // stale ones), and map nodes stay put: the reference lasts until then.
  const PredicateSet& functor_args = args_of(functor);

  std::vector<std::string> missing;
  for (const auto& [argument, replacement] : instruction.replacements)
    if (!functor_args.contains(argument)) missing.push_back(argument);
  if (!missing.empty())
    warn("[WARNING] Functor " + functor + " is applied to arguments " + join(missing, ",") +
         ", which it does not have.");

  const uint64_t number = ++application_counter_;
  if (functor_args.contains(functor)) warn("[WARNING] Failed to eliminate recursion of " + functor + ".");

  // Replaced arguments first: a predicate that is replaced is not copied.
  Renames renames;
  PredicateSet replaced;
  for (const auto& [argument, replacement] : instruction.replacements) {
    replaced.insert(argument);
    switch (replacement.kind) {
      case Replacement::Kind::kPredicate:
        renames.emplace(argument, replacement.value);
        break;
      case Replacement::Kind::kText:
        renames.emplace(argument, get_constant_function("str:" + replacement.value));
        break;
      case Replacement::Kind::kNumber:
        renames.emplace(argument, get_constant_function("int:" + replacement.value));
        break;
    }
  }

  // Without replacements no dependency reads a replaced predicate, and their
  // closures need not be worked out.
  const NameLookup replaced_names(replaced);
  PredicateSet candidates{functor};
  if (!replaced.empty())
    for (const std::string& dependency : functor_args)
      // A replaced dependency is not copied whatever it reads.
      if (dependency != functor && !replaced_names.contains(dependency) && intersects(args_of(dependency), replaced))
        candidates.insert(dependency);

  std::vector<std::pair<std::string, std::string>> copies;  // (original, copy), ascending by original
  for (const std::string& candidate : candidates) {
    if (candidate == functor) {
      renames.emplace(functor, instruction.new_name);
      copies.emplace_back(functor, instruction.new_name);
      continue;
    }
    if (replaced_names.contains(candidate)) continue;
    std::vector<std::string> effective;
    const PredicateSet& candidate_args = args_of(candidate);
    for (const auto& [argument, value] : renames)
      if (replaced_names.contains(argument) && candidate_args.contains(argument))
        effective.push_back(argument + ": " + value);
    std::sort(effective.begin(), effective.end());
    std::string signature = candidate + "(" + join(effective, ", ") + ")";
    // A copy with these replacements may exist already; only a new one is named.
    auto known = applications_.lower_bound(signature);
    const bool inserted = known == applications_.end() || known->first != signature;
    if (inserted) known = applications_.emplace_hint(known, std::move(signature), candidate + "_f" + std::to_string(number));
    renames.emplace(candidate, known->second);
    if (inserted) copies.emplace_back(candidate, known->second);
  }

  JsonArray made;
  std::vector<std::pair<std::string_view, size_t>> groups;  // (copy, how many of the made rules in a row)
  std::vector<std::string_view> mapped;
  // Shared by the records of where the copies come from.
  const auto shared_renames = std::make_shared<const Renames>(std::move(renames));
  const Renames& renamed = *shared_renames;
  for (const auto& [original, copy] : copies) {
    auto defined = rules_of_.find(original);
    if (defined == rules_of_.end()) continue;  // a functor without rules makes nothing
    // The copies read what the original's rules read, renamed as below (an
    // empty name is never renamed there).
    mapped.clear();
    for (const std::string& read : direct_args(original)) {
      auto it = read.empty() ? renamed.end() : renamed.find(read);
      mapped.push_back(it != renamed.end() ? std::string_view(it->second) : std::string_view(read));
    }
    PredicateSet& copy_reads = direct_args_[copy];
    for (std::string_view read : mapped) add_name(copy_reads, read);
    groups.emplace_back(copy, defined->second.size());
    for (size_t index : defined->second) {
      copied_.push_back(CopiedRule{extended_rules_.size() + made.size(), index, shared_renames});
      Json rule = renamed_copy(extended_rules_[index], renamed);
      // The renames hold original -> copy, so the head is mostly right already.
      if (head_name(rule) != copy) set_head_name(rule, copy);
      made.push_back(std::move(rule));
    }
  }
  made_rules_ += made.size();
  if (made_rules_ > kMaxMadeRules)
    throw CompileError("Functor expansion would make more than " + std::to_string(kMaxMadeRules) +
                       " rules; the program's @Make instructions or recursion depths ask for too many copies.");
  made_.insert_or_assign(instruction.new_name, functor);
  register_copies(std::move(made), groups);
}

// A rule is dead when it reads an empty predicate outside of predicate values,
// aggregating sub-rules and negations; a predicate all of whose rules are dead
// is empty. Worklist over a reverse index, so each rule is looked at once.
void Functors::remove_empty_predicates() {
  auto taboo = [](std::string_view key) { return key == "combine" || key == "satellites" || key == "the_predicate"; };
  // The worklist's first wave kills the rules that read "nil". When every
  // predicate keeps a rule through it, no predicate turns out empty and the
  // worklist would stop there: only predicates whose reads (counted under the
  // taboo keys too, so a superset) include "nil" need a look for that.
  bool one_emptied = false;
  for (const auto& [predicate, reads] : direct_args_) {
    if (!reads.contains(kNil)) continue;
    auto defined = rules_of_.find(predicate);
    if (defined == rules_of_.end()) continue;
    bool keeps_one = false;
    for (size_t i : defined->second) {
      bool reads_nil = false;
      visit_rule_reads(extended_rules_[i], taboo, [&](const Json& name) { reads_nil |= name.as_str() == kNil; });
      if (!reads_nil) {
        keeps_one = true;
        break;
      }
    }
    if (!keeps_one) {
      one_emptied = true;
      break;
    }
  }
  if (!one_emptied) return;

  const size_t count = extended_rules_.size();
  // Predicates by number: the defined ones, then "nil" unless it is defined.
  // The names are views into the keys of direct_args_; only lookups use the
  // hash map, so its order cannot reach the output.
  constexpr uint32_t kUnknown = UINT32_MAX;
  std::vector<std::string_view> names;
  names.reserve(direct_args_.size() + 1);
  std::unordered_map<std::string_view, uint32_t> id_of;
  id_of.reserve(direct_args_.size() + 1);
  for (const auto& entry : direct_args_) {
    id_of.emplace(entry.first, static_cast<uint32_t>(names.size()));
    names.push_back(entry.first);
  }
  const uint32_t nil = id_of.emplace(kNil, static_cast<uint32_t>(names.size())).first->second;
  if (nil == names.size()) names.push_back(kNil);
  auto find_id = [&](std::string_view name) {
    auto it = id_of.find(name);
    return it != id_of.end() ? it->second : kUnknown;
  };

  // Only a predicate that reads "nil", directly or through others, can turn
  // out empty, and only its rules can die; the rules of the others need no
  // closer look. The reads counted here include those under the taboo keys,
  // so they are a superset of what the worklist below follows.
  std::vector<bool> suspect(names.size(), false);
  {
    std::vector<std::pair<uint32_t, uint32_t>> read_by;  // (read, reader)
    for (const auto& [predicate, reads] : direct_args_) {
      const uint32_t reader = id_of.find(predicate)->second;
      for (const std::string& read : reads)
        if (const uint32_t id = find_id(read); id != kUnknown) read_by.emplace_back(id, reader);
    }
    std::sort(read_by.begin(), read_by.end());
    std::vector<uint32_t> pending{nil};
    bool any = false;
    while (!pending.empty()) {
      const uint32_t read = pending.back();
      pending.pop_back();
      auto it = std::lower_bound(read_by.begin(), read_by.end(), std::pair<uint32_t, uint32_t>(read, 0));
      for (; it != read_by.end() && it->first == read; ++it) {
        if (suspect[it->second]) continue;
        suspect[it->second] = true;
        any = true;
        pending.push_back(it->second);
      }
    }
    if (!any) return;
  }

  std::vector<uint32_t> head_of(count, kUnknown);
  std::vector<uint32_t> alive(names.size(), 0);
  std::vector<std::pair<uint32_t, uint32_t>> readers;  // (read, rule)
  std::vector<uint32_t> reads;
  for (size_t i = 0; i < count; ++i) {
    const Json& rule = extended_rules_[i];
    const uint32_t head = find_id(head_name(rule));
    if (head == kUnknown || !suspect[head]) continue;
    head_of[i] = head;
    ++alive[head];
    reads.clear();
    visit_rule_reads(rule, taboo, [&](const Json& name) {
      if (const uint32_t id = find_id(name.as_str()); id != kUnknown) reads.push_back(id);
    });
    std::sort(reads.begin(), reads.end());
    reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
    for (uint32_t read : reads) readers.emplace_back(read, static_cast<uint32_t>(i));
  }
  std::sort(readers.begin(), readers.end());

  std::vector<bool> is_empty(names.size(), false);
  is_empty[nil] = true;
  std::vector<uint32_t> queue{nil};
  std::vector<bool> dead(count, false);
  while (!queue.empty()) {
    const uint32_t predicate = queue.back();
    queue.pop_back();
    auto it = std::lower_bound(readers.begin(), readers.end(), std::pair<uint32_t, uint32_t>(predicate, 0));
    for (; it != readers.end() && it->first == predicate; ++it) {
      const uint32_t i = it->second;
      if (dead[i]) continue;
      dead[i] = true;
      const uint32_t head = head_of[i];
      if (--alive[head] == 0 && !is_empty[head]) {
        is_empty[head] = true;
        queue.push_back(head);
      }
    }
  }
  PredicateSet empty;
  for (uint32_t id = 0; id < names.size(); ++id)
    if (is_empty[id] && id != nil) empty.emplace(names[id]);

  Renames to_nil;
  for (const std::string& predicate : empty) {
    if (predicate.find('_') == std::string::npos)
      throw CompileError("Predicate " + predicate +
                             " was proven to be empty. Most likely initial base condition of recursion is missing, "
                             "or flat recursion is not given enough steps.",
                         predicate);
    to_nil.emplace(predicate, std::string(kNil));
  }
  if (to_nil.empty()) return;
  copied_.clear();  // the renaming below may change copies and their sources alike
  // An empty predicate keeps its rules under the name "Nullified" + name; its
  // readers read "nil" instead. Annotations keep naming the predicate.
  for (Json& rule : extended_rules_) {
    const std::string head(head_name(rule));
    if (to_nil.contains(head)) {
      rename_walk(rule, to_nil, head);
      set_head_name(rule, "Nullified" + head);
    } else if (!head.starts_with('@')) {
      rename_walk(rule, to_nil);
    }
  }
}

JsonArray Functors::constant_rules() const {
  JsonArray rules;
  for (const auto& [key, name] : constant_order_) {
    std::string text;
    if (key.starts_with("str:")) {
      const std::string_view value = std::string_view(key).substr(4);
      // A double quote would end the literal early and let the rest of the
      // text be read as statements of its own.
      if (value.find('"') != std::string_view::npos) continue;
      text = name + "() = \"" + std::string(value) + "\";";
    } else {
      text = name + "() = " + key.substr(4) + ";";
    }
    try {
      for (Json& rule : parse_rules(text)) rules.push_back(std::move(rule));
    } catch (const CompileError&) {
      // A constant that cannot be written as a rule is left out.
    }
  }
  return rules;
}

}  // namespace velorin::compiler
