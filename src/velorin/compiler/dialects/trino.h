// Trino: typed ROW values for records, array functions by their own names.
#pragma once

#include "velorin/compiler/dialects/dialect.h"

namespace velorin::dialects {

class TrinoDialect : public Dialect {
 public:
  std::string_view name() const override { return "trino"; }
  TemplateTable built_in_functions() const override;
  TemplateTable infix_operators() const override;
  std::string_view library_program() const override;
  std::string_view unnest_phrase() const override { return "UNNEST({0}) as zaltrop({1})"; }
  GroupBySpec group_by_spec_by() const override { return GroupBySpec::ByIndex; }
  std::string record_literal(std::span<const RecordField> fields) const override;
  std::string string_cast(std::string_view sql) const override;
  std::string_view today_relation_sql() const override { return "(SELECT CAST(current_date AS VARCHAR) AS date)"; }
  std::string_view now_relation_sql() const override { return "(SELECT current_timestamp AS timestamp)"; }
};

}  // namespace velorin::dialects
