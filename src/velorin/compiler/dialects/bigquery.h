// BigQuery: the catalogue's base vocabulary is its own; double-quoted,
// backslash-escaped string literals.
#pragma once

#include "velorin/compiler/dialects/dialect.h"

namespace velorin::dialects {

class BigQueryDialect : public Dialect {
 public:
  std::string_view name() const override { return "bigquery"; }
  TemplateTable built_in_functions() const override;
  TemplateTable infix_operators() const override;
  std::string_view library_program() const override;
  std::string_view unnest_phrase() const override { return "UNNEST({0}) as {1}"; }
  GroupBySpec group_by_spec_by() const override { return GroupBySpec::ByName; }
  std::string predicate_literal(std::string_view predicate_name) const override;
  std::string record_literal(std::span<const RecordField> fields) const override;
  std::string str_literal(std::string_view text) const override;
  std::string regex_match_condition(std::string_view column, std::string_view pattern) const override;
  std::string string_cast(std::string_view sql) const override;
};

}  // namespace velorin::dialects
