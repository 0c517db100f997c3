// Databricks: STRUCT records, COLLECT_LIST aggregation, backslash-escaped
// string literals.
#pragma once

#include "velorin/compiler/dialects/dialect.h"

namespace velorin::dialects {

class DatabricksDialect : public Dialect {
 public:
  std::string_view name() const override { return "databricks"; }
  TemplateTable built_in_functions() const override;
  TemplateTable infix_operators() const override;
  std::string_view library_program() const override;
  std::string_view unnest_phrase() const override { return "explode({0}) AS zaltrop({1})"; }
  std::string_view array_phrase() const override { return "ARRAY(%s)"; }
  GroupBySpec group_by_spec_by() const override { return GroupBySpec::ByIndex; }
  std::string predicate_literal(std::string_view predicate_name) const override;
  std::string record_literal(std::span<const RecordField> fields) const override;
  std::string str_literal(std::string_view text) const override;
  std::string regex_match_condition(std::string_view column, std::string_view pattern) const override;
  std::string string_cast(std::string_view sql) const override;
  std::string_view today_relation_sql() const override { return "(SELECT CAST(current_date() AS STRING) AS date)"; }
  std::string_view now_relation_sql() const override { return "(SELECT current_timestamp() AS timestamp)"; }
};

}  // namespace velorin::dialects
