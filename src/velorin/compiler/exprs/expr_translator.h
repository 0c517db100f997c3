// ExprTranslator: one expression node of the language to the text of one SQL
// expression for the chosen engine, over the vocabulary of one rule.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "velorin/compiler/dialects/dialect.h"
#include "velorin/compiler/types/types.h"
#include "velorin/parser/json.h"

namespace velorin::compiler {

class BuiltInTables;

// Variable name → SQL text standing for it. Ordered so that messages listing
// the names are the same in every run.
using Vocabulary = std::map<std::string, std::string, std::less<>>;
// Flag name → current value.
using FlagValues = std::map<std::string, std::string, std::less<>>;

class ExprTranslator;

// Lets the expression translator refer to other predicates (tables and
// combine subqueries); program assembly implements it. Errors are thrown as
// CompileError.
class SubqueryTranslator {
 public:
  virtual ~SubqueryTranslator() = default;
  virtual std::string translate_table(std::string_view predicate, const ExprTranslator& asking) = 0;
  virtual std::string translate_rule(const Json& combine, const ExprTranslator& asking, bool is_combine) = 0;
  virtual std::optional<std::string> combine_psql_type(const Json& combine) = 0;
  // Bracket work whose CompileError the caller catches and goes on from, so
  // that the implementation can tell reads there from reads whose errors
  // end the translation.
  virtual void enter_recovering() {}
  virtual void leave_recovering() {}
};

// Marks the work of its lifetime as recovered from on error.
class RecoveringScope {
 public:
  explicit RecoveringScope(SubqueryTranslator& translator) : translator_(translator) { translator_.enter_recovering(); }
  ~RecoveringScope() { translator_.leave_recovering(); }
  RecoveringScope(const RecoveringScope&) = delete;
  RecoveringScope& operator=(const RecoveringScope&) = delete;

 private:
  SubqueryTranslator& translator_;
};

// The work stacks of one translation, handed from one translation to the
// next so that their room is allocated once per translator.
struct TranslationScratch;

class ExprTranslator {
 public:
  // The column that holds the value of a functional predicate.
  static constexpr std::string_view kValueColumn = "bralix_value";

  // The dialect and the flag values must outlive the translator.
  ExprTranslator(Vocabulary vocabulary, const dialects::Dialect& dialect, const FlagValues& flag_values);
  ~ExprTranslator();

  void set_subquery_translator(SubqueryTranslator* translator) { subquery_translator_ = translator; }
  SubqueryTranslator* subquery_translator() const { return subquery_translator_; }
  const Vocabulary& vocabulary() const { return vocabulary_; }
  const dialects::Dialect& dialect() const { return dialect_; }
  const FlagValues& flag_values() const { return flag_values_; }
  std::string_view value_column() const { return kValueColumn; }

  // Each throws CompileError.
  // The SQL of an expression node; the empty text for an expression that
  // produces nothing.
  std::string convert_to_sql(const Json& expression) const;
  // The parenthesised subquery of a combine rule (the value of a "combine"
  // key); on PostgreSQL cast to the combine's type when one is known.
  std::string convert_combine(const Json& combine) const;
  // As convert_to_sql, except that literal strings and numbers are turned
  // into expressions, so engines do not read them as column positions.
  std::string convert_to_sql_for_group_by(const Json& expression) const;

  // Every name the translator knows as a function on the dialect.
  static std::set<std::string> basis_functions(const dialects::Dialect& dialect);

 private:
  friend class Translation;

  Vocabulary vocabulary_;
  const dialects::Dialect& dialect_;
  // Merged function and operator tables of the dialect, hashed by name. They
  // depend only on the engine, so translators of one engine share them.
  std::shared_ptr<const BuiltInTables> tables_;
  const FlagValues& flag_values_;
  SubqueryTranslator* subquery_translator_ = nullptr;
  // Empty while a translation holds the stacks (a nested one makes its own).
  mutable std::unique_ptr<TranslationScratch> scratch_;
};

// The SQL of a number, string, boolean or null literal (the object under an
// expression's "literal"), as translating the expression writes it; nothing
// for a literal of any other kind.
std::optional<std::string> scalar_literal_sql(const Json& literal, const dialects::Dialect& dialect);

// The field name as an SQL column name: unchanged when it is made of ASCII
// letters, digits and "_", else in double quotes.
std::string bralix_field_to_sql_field(std::string_view name);
// The same, appended to `out`.
void append_sql_field(std::string& out, std::string_view name);

// A quick static guess of a value's type for record literals: records (and
// record literals) give records of their fields' guesses, number literals
// numbers, boolean literals booleans, anything else strings.
type_inference::Type record_field_type(const Json& expression);
// The guessed type of a record node ({"record": …}) or a record literal
// ({"literal": {"the_record": …}}); another node gets record_field_type.
type_inference::Type record_literal_type(const Json& record);

}  // namespace velorin::compiler
