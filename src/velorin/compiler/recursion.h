// Recursion unfolding: the generated SQL has no recursion, so every group of
// mutually recursive predicates becomes a finite chain of steps, each step a
// functor application of the group's rules to the previous step, starting from
// the empty relation "nil". Long recursions write out a few steps and leave the
// rest to an @Iteration over grounded tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velorin/compiler/functors.h"
#include "velorin/parser/json.h"

namespace velorin::compiler {

using SerdeLikeValue = std::variant<std::string, int64_t, bool>;
// Predicate -> its @Recursive settings; key "1" holds the unfolding depth.
using RecursionSettings = std::map<std::string, std::map<std::string, SerdeLikeValue, std::less<>>, std::less<>>;

// What «@Recursive(P, ∞)» stands for.
inline constexpr int64_t kInfiniteDepth = 1000000000;
// Deeper recursions are iterated over grounded tables instead of written out,
// so no depth, however large, unrolls more than this many steps per predicate.
inline constexpr int64_t kMaxUnrolledDepth = 20;
// An unreadable or missing depth in @Recursive.
inline constexpr int64_t kFallbackDepth = 8;

struct RecursiveComponent {
  std::vector<std::string> members;  // ascending
  std::string representative;
  int64_t depth = 0;
  std::string strategy;  // "vertical", "horizontal" or "iterative_horizontal"
};

// Unfolds every recursive component of the program; returns the rules with
// the generated ones appended. Throws CompileError.
JsonArray unfold_recursion(JsonArray rules, std::string_view engine);

// The @Recursive settings of the rules. Throws CompileError when the first
// argument is not a predicate.
RecursionSettings read_recursion_settings(const JsonArray& rules);
// Depth of components without any @Recursive.
int64_t default_recursion_depth(std::string_view engine);

// Groups of predicates that read each other, ordered by their smallest member.
std::vector<std::vector<std::string>> find_recursive_components(const Functors& registry);
// Representative, depth and strategy of a component (an infinite depth is
// written back into the representative's settings). Throws CompileError for a
// negative depth other than ∞.
RecursiveComponent describe_component(const Functors& registry, std::vector<std::string> members,
                                      RecursionSettings& settings, int64_t default_depth);

// Unfolds all components; the registry hands its rules over. Throws CompileError.
JsonArray unfold_recursions(Functors& registry, RecursionSettings& settings, int64_t default_depth);
// The same, adding to `changed` the head of every rule that was rewritten or
// appended and the predicates whose rules were renamed away.
JsonArray unfold_recursions(Functors& registry, RecursionSettings& settings, int64_t default_depth,
                            PredicateSet* changed);

// The @Make statements an unfolding appended, in order: each either read
// already (the statements it builds as trees) or, with an empty new_name, to
// be read from rules[rule] (the statements it had parsed).
struct GeneratedMake {
  size_t rule = 0;
  MakeInstruction instruction;
};
struct GeneratedMakes {
  size_t original_count = 0;  // rules before the appended ones
  std::vector<GeneratedMake> makes;
};
// The same, also listing the appended @Make statements in `generated`.
JsonArray unfold_recursions(Functors& registry, RecursionSettings& settings, int64_t default_depth,
                            PredicateSet* changed, GeneratedMakes* generated);

// unfold_recursion followed by run_makes_with_deps, sharing one registry.
MakeResult unfold_recursion_and_make(JsonArray rules, std::string_view engine);

// The rules an unfolding looks at: with `listed`, the rules at those
// positions and those from `original_count` on (the appended ones); the
// other rules can have no head the unfolding renames. Without, all rules.
struct RuleScope {
  const std::vector<size_t>* listed = nullptr;
  size_t original_count = 0;
};

// Steps of every member kept side by side ("horizontal"), or a few steps and an
// @Iteration ("iterative_horizontal", with `ignition` written-out steps).
void unfold_recursive_predicate_flat(const Functors& registry, const std::vector<std::string>& component,
                                     int64_t depth, JsonArray& rules, bool iterative, int64_t ignition,
                                     GeneratedMakes* generated = nullptr, RuleScope scope = {});
// One chain of steps through the representative.
void unfold_recursive_predicate_vertical(const RecursiveComponent& component, JsonArray& rules,
                                         GeneratedMakes* generated = nullptr, RuleScope scope = {});

// Written-out steps of the iterative form: the component's size plus 3 or 4,
// whichever has a parity different from the depth's.
int64_t ignition_steps(size_t component_size, int64_t depth);

}  // namespace velorin::compiler
