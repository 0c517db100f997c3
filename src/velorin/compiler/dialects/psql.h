// PostgreSQL: records are composite types named by record_type_name; arrays
// are native.
#pragma once

#include "velorin/compiler/dialects/dialect.h"

namespace velorin::dialects {

class PostgreSqlDialect : public Dialect {
 public:
  std::string_view name() const override { return "psql"; }
  TemplateTable built_in_functions() const override;
  TemplateTable infix_operators() const override;
  std::string subscript(std::string_view record, std::string_view field, bool bare_record) const override;
  std::string_view library_program() const override;
  std::string_view unnest_phrase() const override { return "UNNEST({0}) as {1}"; }
  GroupBySpec group_by_spec_by() const override { return GroupBySpec::ByExpression; }
  bool is_postgresqlish() const override { return true; }
  std::string_view cascading_deletion_word() const override { return " CASCADE"; }
  // An untyped array literal that PostgreSQL casts to whatever array is needed.
  std::string empty_array_literal() const override { return "'{}'"; }
  std::string record_literal(std::span<const RecordField> fields) const override;
  std::string scalar_sql_type(const TypeView& type) const override;
  bool decorate_combine_rule() const override { return true; }
  std::string regex_match_condition(std::string_view column, std::string_view pattern) const override;
  std::string_view today_relation_sql() const override {
    return "(SELECT to_char(current_date, 'YYYY-MM-DD') AS date)";
  }
  std::string_view now_relation_sql() const override { return "(SELECT current_timestamp AS timestamp)"; }
};

}  // namespace velorin::dialects
