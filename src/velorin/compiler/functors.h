// Functor expansion: «M := F(A: B)» (an @Make rule) builds M as a copy of F
// in which the predicate A that F reads, directly or through its
// dependencies, is replaced by B (or by a constant). The registry below also
// serves recursion unfolding, which is written in terms of such copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/compiler/types/tree_keys.h"
#include "velorin/parser/json.h"

namespace velorin::compiler {

using PredicateSet = std::set<std::string, std::less<>>;

// Looks names up in a set that stays unchanged meanwhile. Passes over every
// rule ask whether its head is one of a handful of names: a scan that rejects
// most names by their size beats a walk down the set.
class NameLookup {
 public:
  explicit NameLookup(const PredicateSet& names) : names_(names), scan_(names.size() <= few_.size()) {
    if (scan_)
      for (const std::string& name : names) few_[count_++] = &name;
  }
  // The set's name equal to `name`, or null.
  const std::string* find(std::string_view name) const {
    if (!scan_) {
      auto it = names_.find(name);
      return it != names_.end() ? &*it : nullptr;
    }
    for (size_t i = 0; i < count_; ++i)
      if (few_[i]->size() == name.size() && *few_[i] == name) return few_[i];
    return nullptr;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }

 private:
  const PredicateSet& names_;
  std::array<const std::string*, 8> few_;
  const bool scan_;
  size_t count_ = 0;
};

// What an argument of a functor is replaced by.
struct Replacement {
  enum class Kind { kPredicate, kText, kNumber };
  Kind kind = Kind::kPredicate;
  std::string value;  // predicate name, text, or the number as written
};

// One @Make rule: new predicate, functor, argument predicate -> replacement.
struct MakeInstruction {
  std::string new_name;
  std::string functor;
  std::map<std::string, Replacement, std::less<>> replacements;
};

// Made predicate -> the functor it was made from.
using MadePredicates = std::map<std::string, std::string, std::less<>>;

// A rule that an application made: rules[copy] is rules[source] with every
// text under a "predicate_name" key that `renames` holds (and that is not
// empty) renamed, and its head then named anew; the source comes first.
struct CopiedRule {
  size_t copy = 0;
  size_t source = 0;
  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> renames;
};

struct MakeResult {
  JsonArray rules;
  MadePredicates made_predicates;
  // rules[copies_begin, copies_end) are the copies that applications made.
  // A copy's texts are those of the rule it copies, except for predicate
  // names, which become names of the other rules or their "_f" copies.
  size_t copies_begin = 0;
  size_t copies_end = 0;
  // Where each of those copies comes from, as far as the rules still are as
  // the applications left them; copies not listed have no known source.
  std::vector<CopiedRule> copied;
};

// Expands every @Make of the program. Rules without any @Make come back
// unchanged. Throws CompileError.
MakeResult run_makes_with_deps(JsonArray rules);

// Reads the @Make rules of a program (in program order) into instructions,
// sorted by the new predicate's name. Throws CompileError for a malformed one.
std::vector<MakeInstruction> read_make_instructions(const JsonArray& rules);
// One @Make rule as an instruction. Throws CompileError for a malformed one.
MakeInstruction read_make_instruction(const Json& rule);
// Instructions in program order, stably sorted by the new predicate's name.
std::vector<MakeInstruction> sort_make_instructions(std::vector<MakeInstruction> instructions);

// Upper bound on the rules that functor applications may make in one program:
// far above any real program, low enough that a runaway expansion stops with an
// error instead of exhausting memory.
inline constexpr size_t kMaxMadeRules = 100000;

class Functors {
 public:
  // Builds the registry over the rules (taking them over).
  explicit Functors(JsonArray rules);

  // The rules after the applications made so far.
  const JsonArray& extended_rules() const { return extended_rules_; }
  // Hands the rule list over; the registry must not be used afterwards.
  JsonArray take_rules() {
    taken_count_ = extended_rules_.size();
    return std::move(extended_rules_);
  }

  // Rules that define the predicate, in program order.
  std::vector<const Json*> rules_of(std::string_view predicate) const;
  // Positions of the rules whose heads are annotations (start with '@') or
  // among `heads`, ascending. Also for the rules take_rules handed over.
  std::vector<size_t> annotation_and_rule_positions(const PredicateSet& heads) const;
  // Head names of the rules, ascending.
  std::vector<std::string> defined_predicates() const;
  // The same as views, each with its direct_args, valid until the registry
  // changes.
  std::vector<std::pair<std::string_view, const PredicateSet*>> defined_predicate_reads() const;
  // Predicates named in the bodies and head records of the predicate's rules.
  const PredicateSet& direct_args(std::string_view predicate) const;
  // Transitive closure of direct_args (empty for an unknown predicate). The
  // reference stays valid until the next update_structure.
  const PredicateSet& args_of(std::string_view predicate);

  // Name of the constant predicate for "str:"+text or "int:"+digits; the first
  // key met gets BralixCompilerConstant0, the next 1, and so on.
  std::string get_constant_function(const std::string& key);

  // Applies the instructions in dependency order, removes the predicates that
  // can have no rows, and hands over the rules followed by the constant rules
  // (the registry's rule list is empty afterwards). Throws CompileError.
  JsonArray make_all(const std::vector<MakeInstruction>& instructions);

  // Adds rules and refreshes what depends on the predicates they define.
  void update_structure(JsonArray new_rules);

  // Takes over a new rule list in which only the rules defining the `changed`
  // predicates differ from the registry's (renamed, added or gone), every
  // other rule keeps its position and new rules come last: what is known of
  // the other predicates is kept, the rest is read afresh. Only for a
  // registry without applications.
  void replace_rules(JsonArray rules, const PredicateSet& changed);
  // The same where the caller knows what some of those rules read: the rules
  // at the `known` positions (ascending) share one head and together read
  // `known_reads`, which are entered instead of reading the rules.
  void replace_rules(JsonArray rules, const PredicateSet& changed, const std::vector<size_t>& known,
                     const std::vector<std::string_view>& known_reads);

  const MadePredicates& made_predicates() const { return made_; }
  // Where the copies made by the last make_all stand in the rules it handed
  // over: [first, second).
  std::pair<size_t, size_t> copies() const { return copies_; }
  // The sources of the copies made by the last make_all (see MakeResult).
  const std::vector<CopiedRule>& copied() const { return copied_; }
  uint64_t application_counter() const { return application_counter_; }
  // The result of the last make_all over `expanded`, the rules it handed
  // over; takes the made predicates and the sources of the copies out of the
  // registry, which must not be used afterwards.
  MakeResult take_result(JsonArray expanded);

 private:
  bool ready(const MakeInstruction& instruction, const PredicateSet& waiting);
  void report_stuck(const std::vector<MakeInstruction>& instructions, const PredicateSet& waiting);
  void apply(const MakeInstruction& instruction);
  // update_structure; with `read` false the callers have entered the reads.
  void register_rules(JsonArray new_rules, bool read);
  // The same for the rules an application made, whose heads it knows: `made`
  // holds groups[0].second rules of head groups[0].first, then the next
  // group's, and so on. The callers have entered the reads.
  void register_copies(JsonArray made, const std::vector<std::pair<std::string_view, size_t>>& groups);
  // Forgets the closures that reach a predicate of `defined`.
  void drop_stale_closures(const PredicateSet& defined);
  void remove_empty_predicates();
  JsonArray constant_rules() const;

  JsonArray extended_rules_;
  std::map<std::string, std::vector<size_t>, std::less<>> rules_of_;  // indices into extended_rules_
  std::map<std::string, PredicateSet, std::less<>> direct_args_;
  std::map<std::string, PredicateSet, std::less<>> args_;  // closures computed so far
  std::map<std::string, std::string, std::less<>> applications_;  // copy signature -> copy
  std::map<std::string, std::string, std::less<>> constants_;     // constant key -> predicate
  std::vector<std::pair<std::string, std::string>> constant_order_;  // (key, predicate), as met
  MadePredicates made_;
  uint64_t application_counter_ = 0;
  size_t made_rules_ = 0;
  size_t taken_count_ = 0;  // how many rules take_rules handed over
  std::pair<size_t, size_t> copies_{0, 0};
  std::vector<CopiedRule> copied_;
};

// Head predicate name of a rule.
inline std::string_view head_name(const Json& rule) { return required(rule, "head", "predicate_name").as_str(); }

// Rule indices by head predicate name.
std::map<std::string, std::vector<size_t>, std::less<>> defined_predicates_rules(const JsonArray& rules);

// Every text under a "predicate_name" key, at any depth.
PredicateSet extract_predicate_names(const Json& value);

// Replaces, at any depth, every "predicate_name" equal to old_name.
void walk_replace_predicate(Json& value, std::string_view old_name, std::string_view new_name);
// The same for several names at once: each name is looked up in the original
// tree, so a replacement is never replaced again.
void replace_predicates(Json& value, const std::map<std::string, std::string, std::less<>>& renames);

// The members of `names` that occur under a "predicate_name" key in the value,
// not looking inside the values of the taboo keys.
PredicateSet walk_with_taboo(const Json& value, const PredicateSet& names, const PredicateSet& taboo);

// Parses generated program text and returns its rules. Throws CompileError
// "Failed to parse generated program: …".
JsonArray parse_rules(std::string_view program_text);

}  // namespace velorin::compiler
