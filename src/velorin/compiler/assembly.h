// Predicate SQL assembly: the final text of one predicate — preamble, record
// types, grounded tables, WITH clauses, the predicate's own SELECT, search and
// pagination wrappers, flag substitution.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velorin/compiler/annotations.h"
#include "velorin/compiler/dialects/dialect.h"
#include "velorin/compiler/exprs/expr_translator.h"
#include "velorin/compiler/program.h"

namespace velorin::compiler {

class RuleStructure;
struct InjectedRule;

// One grounded table materialised for the requested predicate.
struct GroundEntry {
  std::string predicate;
  std::string table;
  std::string sql;  // the statements that (re)build the table, ending with ";"
};

// What the first translation of a WITH table's body did that reaches past
// the body itself: the table aliases it drew and the tables it read, in
// order. Translating the body again (for another owner) does just these, so
// they are done again instead, and the text, which is the same, is not made.
struct WithTrace {
  std::vector<std::optional<std::string>> draws;  // the hints, in order
  // Each table read, after that many draws.
  std::vector<std::pair<size_t, std::string>> reads;
  // Regions recovered from that the first translation started in; a read in
  // a deeper one could fail where the first did not and be recovered from,
  // which doing the reads again could not follow.
  int recovering_at_start = 0;
  bool complete = false;
  bool replayable = true;
};

// The compilation state of one predicate request.
struct Bralix {
  std::string requested_predicate;
  std::vector<std::string> owner_stack;
  Annotations annotations;
  std::unique_ptr<const dialects::Dialect> dialect;
  std::string preamble;
  std::map<std::string, IterationDef> iterations;
  std::map<std::string, std::string, std::less<>> with_aliases;
  std::map<std::string, std::string, std::less<>> with_bodies;
  std::map<std::string, std::vector<std::string>, std::less<>> with_order;
  std::vector<std::string> ground_statements;
  std::set<std::string, std::less<>> grounded_done;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> with_seen;
  // The same grounded statements, per table, for callers that run them.
  std::vector<GroundEntry> ground_entries;
  // Predicates whose SQL is being produced as a parenthesised subquery, to
  // stop a predicate that reads itself without @Recursive.
  std::set<std::string, std::less<>> subqueries_in_progress;
  // Grounded predicates whose table is being materialised.
  std::set<std::string, std::less<>> grounded_in_progress;
  int nesting = 0;
  // Rules injected so far, read and with their internal variables
  // eliminated, kept to be injected again under fresh names.
  std::unordered_map<const Json*, std::shared_ptr<const InjectedRule>> injected_rules;
  // The SQL of rules whose translation drew no table alias and read no other
  // predicate or combine: it depends on nothing but the rule.
  std::unordered_map<const Json*, std::string> self_contained_sql;
  // The same for whole predicates read within another.
  std::map<std::string, std::string, std::less<>> self_contained_predicates;
  // Grows with every predicate or combine the translation of a rule reads.
  uint64_t outside_reads = 0;
  // How many regions recovered from on error the translation is in.
  int recovering = 0;
  // Per WITH table, what the first translation of its body did.
  std::map<std::string, WithTrace, std::less<>> with_traces;
  // The trace being recorded: that of the WITH body being translated, unless
  // the translation is within a table read of that body.
  WithTrace* tracing = nullptr;
};

struct Pagination {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

// What a runner needs to execute a predicate step by step.
struct PredicatePlan {
  std::string preamble;
  std::string record_types;
  std::vector<GroundEntry> ground;
  std::map<std::string, IterationDef> iterations;
  std::string statement;  // ends with ";"
  std::string full_text;  // what formatted_predicate_sql_impl returns
};

// Throws CompileError.
std::string formatted_predicate_sql_impl(BralixProgram& program, std::string_view predicate,
                                         const Pagination& pagination, const std::optional<std::string>& pattern);
PredicatePlan predicate_plan(BralixProgram& program, std::string_view predicate, const Pagination& pagination,
                             const std::optional<std::string>& pattern);

std::string predicate_sql_ext(BralixProgram& program, std::string_view predicate, bool top_level);
std::string single_rule_sql(BralixProgram& program, const Json& rule, const Vocabulary* vocabulary, bool is_combine,
                            bool is_only_rule);
void run_injections(BralixProgram& program, RuleStructure& structure);
std::string translate_table_in_context(BralixProgram& program, std::string_view name, bool from_rule);
std::optional<std::string> generate_with_clauses(const BralixProgram& program, std::string_view owner);
std::string use_flags_as_parameters(const BralixProgram& program, std::string text);

// The subquery translator of rules compiled within a program.
class UniverseSubqueryTranslator : public SubqueryTranslator {
 public:
  explicit UniverseSubqueryTranslator(BralixProgram& program) : program_(program) {}
  std::string translate_table(std::string_view predicate, const ExprTranslator& asking) override;
  std::string translate_rule(const Json& combine, const ExprTranslator& asking, bool is_combine) override;
  std::optional<std::string> combine_psql_type(const Json& combine) override;
  void enter_recovering() override;
  void leave_recovering() override;

 private:
  BralixProgram& program_;
};

}  // namespace velorin::compiler
