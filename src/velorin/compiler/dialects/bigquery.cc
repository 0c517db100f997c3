// BigQuery dialect.
#include "velorin/compiler/dialects/bigquery.h"

#include "velorin/compiler/dialects/library.h"
#include "velorin/compiler/dialects/literals.h"

namespace velorin::dialects {

namespace {

constexpr TemplateEntry kOperators[] = {
    {"++", "%s || %s"},
};

}  // namespace

// The base catalogue is written in this engine's vocabulary.
TemplateTable BigQueryDialect::built_in_functions() const { return {}; }

TemplateTable BigQueryDialect::infix_operators() const { return kOperators; }

std::string_view BigQueryDialect::library_program() const { return dialects::library_program("bigquery"); }

std::string BigQueryDialect::predicate_literal(std::string_view predicate_name) const {
  return "STRUCT(" + str_literal(predicate_name) + " AS predicate_name)";
}

std::string BigQueryDialect::record_literal(std::span<const RecordField> fields) const {
  std::string out = "STRUCT(";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out.append(fields[i].sql).append(" AS ").append(fields[i].name);
  }
  out += ")";
  return out;
}

// Quoted literals may not hold raw line breaks here, so those are escaped too.
std::string BigQueryDialect::str_literal(std::string_view text) const {
  return quote_with_backslashes(text, '"', /*escape_line_breaks=*/true);
}

std::string BigQueryDialect::regex_match_condition(std::string_view column, std::string_view pattern) const {
  return "REGEXP_LIKE(" + std::string(column) + ", " + quote_with_backslashes(pattern, '\'', true) + ")";
}

std::string BigQueryDialect::string_cast(std::string_view sql) const {
  return "CAST(" + std::string(sql) + " AS STRING)";
}

}  // namespace velorin::dialects
