// DuckDB: native lists and structs; a few helpers are per-connection macros.
#pragma once

#include "velorin/compiler/dialects/dialect.h"

namespace velorin::dialects {

class DuckDbDialect : public Dialect {
 public:
  std::string_view name() const override { return "duckdb"; }
  TemplateTable built_in_functions() const override;
  TemplateTable infix_operators() const override;
  std::string_view library_program() const override;
  std::string_view unnest_phrase() const override { return "(select unnest({0}) as unnested_pod) as {1}"; }
  std::string_view array_phrase() const override { return "[%s]"; }
  GroupBySpec group_by_spec_by() const override { return GroupBySpec::ByExpression; }
  bool is_postgresqlish() const override { return true; }
  std::string record_literal(std::span<const RecordField> fields) const override;
  bool decorate_combine_rule() const override { return true; }
  std::string regex_match_condition(std::string_view column, std::string_view pattern) const override;
  std::string_view today_relation_sql() const override {
    return "(SELECT strftime(current_date, '%Y-%m-%d') AS date)";
  }
  std::string_view now_relation_sql() const override { return "(SELECT current_timestamp AS timestamp)"; }
};

}  // namespace velorin::dialects
