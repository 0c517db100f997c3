// SQLite: lists and records travel as JSON text; several functions are user
// functions that the connection provides.
#pragma once

#include "velorin/compiler/dialects/dialect.h"

namespace velorin::dialects {

class SqLiteDialect : public Dialect {
 public:
  std::string_view name() const override { return "sqlite"; }
  TemplateTable built_in_functions() const override;
  TemplateTable infix_operators() const override;
  std::string subscript(std::string_view record, std::string_view field, bool bare_record) const override;
  std::string_view library_program() const override;
  std::string_view unnest_phrase() const override { return "JSON_EACH({0}) as {1}"; }
  std::string_view array_phrase() const override { return "JSON_ARRAY(%s)"; }
  GroupBySpec group_by_spec_by() const override { return GroupBySpec::ByExpression; }
  std::string record_literal(std::span<const RecordField> fields) const override;
  bool decorate_combine_rule() const override { return true; }
  std::string regex_match_condition(std::string_view column, std::string_view pattern) const override;
  std::string_view today_relation_sql() const override { return "(SELECT date('now') AS date)"; }
  std::string_view now_relation_sql() const override { return "(SELECT datetime('now') AS timestamp)"; }
};

}  // namespace velorin::dialects
