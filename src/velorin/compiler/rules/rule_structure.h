// RuleStructure: one rule read into a relational description (tables under
// aliases, variables bound to their columns, unifications, conditions,
// unnested lists, output columns), from which the rule's SELECT is written.
//
//   Q(x) :- P(x), x > 3
//   =>  select {col0: x}, tables {P: P}, variable columns {x_1: (P, col0)},
//       unifications [(x, x_0), (x_1, x)], constraints [x > 3]
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/compiler/dialects/dialect.h"
#include "velorin/compiler/exprs/expr_translator.h"
#include "velorin/compiler/rules/names_allocator.h"
#include "velorin/compiler/rules/ordered_map.h"
#include "velorin/compiler/rules/variables.h"
#include "velorin/parser/json.h"

namespace velorin::compiler {

// One variable replaced during elimination, logged under its replacement.
struct LogicalVariable {
  std::string variable_name;
  std::string predicate_name;
  bool is_user_variable = false;  // the name does not begin with "x_"

  friend bool operator==(const LogicalVariable&, const LogicalVariable&) = default;
};

// The table column an internal variable stands for; an unnested value has an
// empty alias and its own name as the column.
struct VariableColumn {
  std::string table_alias;
  std::string column;

  friend bool operator==(const VariableColumn&, const VariableColumn&) = default;
};

// Two expressions that must be equal.
struct Unification {
  Json left;
  Json right;

  friend bool operator==(const Unification&, const Unification&) = default;
};

struct Unnesting {
  std::string name;  // the variable holding the unnested value
  Json list;         // the list expression

  friend bool operator==(const Unnesting&, const Unnesting&) = default;
};

class RuleStructure {
 public:
  std::string this_predicate_name;
  // Alias → predicate, in the order of the body's predicate conjuncts.
  OrderedMap<std::string> tables;
  std::map<std::string, VariableColumn, std::less<>> variable_columns;
  std::map<std::pair<std::string, std::string>, std::string> column_variables;
  std::vector<Unification> unifications;
  JsonArray constraints;
  // Output column → expression, in head order.
  OrderedMap<Json> select;
  std::vector<Unnesting> unnestings;
  std::vector<std::string> group_by_columns;
  std::string full_text;
  std::vector<std::string> aggregated_columns;
  // Alias → the fields excluded from a whole-row (rest of record) reference.
  std::map<std::string, std::vector<std::string>, std::less<>> except_columns;
  Vocabulary extra_vocabulary;
  // Not owned: the allocator of the predicate being compiled, which outlives
  // the structure.
  NamesAllocator* names_allocator = nullptr;
  std::map<std::string, std::vector<LogicalVariable>, std::less<>> synonym_log;
  bool distinct = false;
  // Set for a structure that only becomes SQL: the SELECT reads neither the
  // synonym log nor column_variables, so they are not kept.
  bool sql_only = false;

  // Binds a fresh internal variable to a column of a table of this rule.
  void add_variable_column(const std::string& variable, std::string alias, std::string column);

  // Replaces the variable in every select expression, unification side,
  // constraint and unnested list (variable elimination).
  void replace_variable_everywhere(std::string_view variable, const Json& replacement);
  // The bookkeeping half of replace_variable_everywhere: when the replacement
  // is a variable, it inherits `variable`'s place in the synonym log.
  void log_replacement(std::string_view variable, const Json& replacement);
  // The rewriting half, for many variables at once (one walk): the same as
  // replacing them one by one when no replacement mentions another key. The
  // replacements are taken over (left moved from).
  void replace_variables_everywhere(std::map<std::string, Json, std::less<>>&& replacements);
  // Orders the unnested lists so that each uses only values unnested before it.
  void sort_unnestings();
  // The rule's SELECT. Throws CompileError.
  std::string as_sql(SubqueryTranslator& subquery_translator, const dialects::Dialect& dialect,
                     const FlagValues& flag_values) const;
};

// Reads a rule (taken by value: the caller's tree is never changed) into a
// structure. The structure keeps a pointer to `allocator`, whose current
// variable scope numbers the rule's internal variables. `sql_only` sets the
// structure's flag of that name. Throws CompileError.
RuleStructure extract_rule_structure_with_vocabulary(Json rule, NamesAllocator& allocator,
                                                     Vocabulary extra_vocabulary = {}, bool sql_only = false);
// The same for a rule that is only read: its parts are copied into the
// structure, which costs less than copying the whole rule first.
RuleStructure read_rule_structure(const Json& rule, NamesAllocator& allocator, Vocabulary extra_vocabulary = {},
                                  bool sql_only = false);

// Adds one body conjunct to the structure. Throws CompileError.
void extract_conjunct(Json conjunct, RuleStructure& structure);

// Replaces every call of a predicate that is not built in (a predicate used as
// a value) by a fresh variable, and adds to `conjuncts` the predicate
// conjunct binding that variable to the predicate's "bralix_value" column.
// Calls inside combine expressions are left alone.
void inline_predicate_values_recursive(Json& node, JsonArray& conjuncts, NamesAllocator& allocator,
                                       const std::set<std::string, std::less<>>& built_ins);

// For every field of a record literal whose value is a variable in `a` and not
// in `b`: that variable with the subscript of `base` by the field; nested
// record literals give subscripts of subscripts. Positional fields give none.
std::vector<std::pair<std::string, Json>> collect_record_assignments(const Json& record_literal, const Json& base,
                                                                     const VarSet& a, const VarSet& b);

// The names the translator treats as built-in functions on any engine (the
// same set whatever the program's engine, so rules read alike everywhere).
const std::set<std::string, std::less<>>& built_in_function_names();

// The expression of a head aggregation: its "expression", or, for a combine
// head still written as operator and argument, the call of the aggregating
// function on the argument.
Json aggregation_expression(const Json& aggregation);
// The same, taking the parts over from `aggregation` (left hollow).
Json take_aggregation_expression(Json&& aggregation);

}  // namespace velorin::compiler
