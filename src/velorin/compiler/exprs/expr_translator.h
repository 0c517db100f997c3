// ExprTranslator: one expression node of the language to the text of one SQL
// expression for the chosen engine, over the vocabulary of one rule.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "velorin/compiler/dialects/dialect.h"
#include "velorin/parser/json.h"

namespace velorin::compiler {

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
};

class ExprTranslator {
 public:
  ExprTranslator(Vocabulary vocabulary, const dialects::Dialect& dialect, const FlagValues& flag_values);

  void set_subquery_translator(SubqueryTranslator* translator) { subquery_translator_ = translator; }
  SubqueryTranslator* subquery_translator() const { return subquery_translator_; }
  const Vocabulary& vocabulary() const { return vocabulary_; }
  const dialects::Dialect& dialect() const { return dialect_; }
  const FlagValues& flag_values() const { return flag_values_; }

  // Each throws CompileError.
  std::string convert_to_sql(const Json& expression) const;
  std::string convert_combine(const Json& combine) const;
  std::string convert_to_sql_for_group_by(const Json& expression) const;

 private:
  Vocabulary vocabulary_;
  const dialects::Dialect& dialect_;
  const FlagValues& flag_values_;
  SubqueryTranslator* subquery_translator_ = nullptr;
  // The merged function and operator tables are added by the implementation.
};

// The field name as an SQL column name: unchanged when it is made of ASCII
// letters, digits and "_", else in double quotes.
std::string bralix_field_to_sql_field(std::string_view name);

}  // namespace velorin::compiler
