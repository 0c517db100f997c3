// BralixProgram: the compiled form of one program — rules after recursion
// unfolding and functor expansion, the engine's library rules, annotations,
// flags and inferred types — from which the SQL of any predicate is made.
#pragma once

#include <map>
#include <memory>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/compiler/annotations.h"
#include "velorin/compiler/exprs/expr_translator.h"
#include "velorin/compiler/types/inference.h"
#include "velorin/compiler/types/types.h"
#include "velorin/parser/json.h"

namespace velorin::compiler {

using StringMap = std::map<std::string, std::string, std::less<>>;
// Column name → inferred type, per predicate.
using ColumnTypes = std::map<std::string, type_inference::Type, std::less<>>;

struct Bralix;  // compilation state of one predicate request (assembly.h)
class NamesAllocator;

class BralixProgram {
 public:
  // Throws CompileError.
  static std::unique_ptr<BralixProgram> new_with_engine(const Json& tree, StringMap table_overrides,
                                                        StringMap flag_overrides,
                                                        const std::optional<std::string>& engine);
  // The same, taking the tree over instead of copying it. A caller that
  // knows no text of the tree can hold "${" (its source has no "$", no escape
  // and no import) passes false for `texts_may_hold_parameters`, and the
  // rules' texts are not searched for parameters.
  static std::unique_ptr<BralixProgram> new_with_engine(Json&& tree, StringMap table_overrides,
                                                        StringMap flag_overrides,
                                                        const std::optional<std::string>& engine,
                                                        bool texts_may_hold_parameters = true);
  ~BralixProgram();

  // Defined predicates that are not library predicates, in byte order.
  std::vector<std::string> user_defined_predicates() const;
  // Whether a rule of the program or of the engine library defines the
  // predicate (annotations are not predicates).
  bool defines(std::string_view predicate) const;
  // The rules of one predicate, in program order.
  std::vector<const Json*> rules_of(std::string_view predicate) const;
  // The same, viewing the program's own list: valid while the program lives.
  std::span<const Json* const> rule_span(std::string_view predicate) const;

  // The program's own rules after recursion unfolding and functor expansion.
  JsonArray own_rules;
  // Head name and rule of every rule: the own rules, then the engine
  // library's (which live as long as the process). The names view the
  // rules' own texts.
  std::vector<std::pair<std::string_view, const Json*>> named_rules;
  std::set<std::string> parameters;
  Annotations annotations;
  // Over the engine library's own types, which live as long as the process.
  type_inference::LayeredTypes predicate_types;
  StringMap table_overrides;
  FlagValues flag_values;
  StringMap flag_overrides;
  StringMap bare_aggregations;
  // Made predicate → the functor it was made from.
  std::map<std::string, std::string, std::less<>> made_predicates;
  std::unique_ptr<Bralix> nested_compiler;
  std::unique_ptr<NamesAllocator> names;
  // The record types the rules build, in the order first met. Found by a walk
  // over every rule when PostgreSQL output first needs them, then kept for the
  // other predicates compiled from the program: the rules no longer change.
  mutable std::optional<std::vector<std::pair<std::string, type_inference::Type>>> record_type_registry;

 private:
  BralixProgram();
  // (head name, index into named_rules) of every rule, sorted: the rules of a
  // predicate form one run in program order, for rules_of. The names view
  // named_rules, which is filled once and never grows afterwards.
  std::vector<std::pair<std::string_view, uint32_t>> rule_order_;
  // The rule of each entry of rule_order_, so that a predicate's rules are one
  // contiguous run.
  std::vector<const Json*> ordered_rules_;
  // The engine library's predicates; the library lives as long as the process.
  const std::set<std::string, std::less<>>* library_predicates_ = nullptr;
};

// The names between "${" and the next "}" on the same line, in order.
std::vector<std::string> extract_dollar_params_from_string(std::string_view text);
void check_distinct_consistency(const std::vector<std::pair<std::string, const Json*>>& named_rules);

}  // namespace velorin::compiler
