// Databricks dialect.
#include "velorin/compiler/dialects/databricks.h"

#include "velorin/compiler/dialects/library.h"
#include "velorin/compiler/dialects/literals.h"

namespace velorin::dialects {

namespace {

constexpr TemplateEntry kFunctions[] = {
    {"ToString", "CAST(%s AS STRING)"},
    {"ToInt64", "CAST(%s AS BIGINT)"},
    {"ToFloat64", "CAST(%s AS DOUBLE)"},
    {"AnyValue", "ANY_VALUE(%s)"},
    {"ILike", "(CAST({0} AS STRING) ILIKE {1})"},
    {"Like", "(CAST({0} AS STRING) LIKE {1})"},
    {"Replace", "REPLACE(CAST({0} AS STRING), {1}, {2})"},
    {"ArrayConcat", "CONCAT({0}, {1})"},
    {"JsonExtract", "GET_JSON_OBJECT({0}, {1})"},
    {"JsonExtractScalar", "GET_JSON_OBJECT({0}, {1})"},
    {"Range", "SEQUENCE(0, %s - 1)"},
    {"RangeOf", "SEQUENCE(0, SIZE(%s) - 1)"},
    {"Size", "SIZE(%s)"},
    {"Element", "ELEMENT_AT({0}, {1} + 1)"},
    {"Format", "FORMAT_STRING(%s)"},
    {"DateDiff", "DATEDIFF({0}, {1}, {2})"},
    {"IsNull", "({0} IS NULL)"},
    {"LogicalOr", "BOOL_OR(%s)"},
    {"LogicalAnd", "BOOL_AND(%s)"},
    {"Agg++", "FLATTEN(COLLECT_LIST(%s))"},
};

constexpr TemplateEntry kOperators[] = {
    {"++", "CONCAT(%s, %s)"},
    {"in", "ARRAY_CONTAINS({1}, {0})"},
};

}  // namespace

TemplateTable DatabricksDialect::built_in_functions() const { return kFunctions; }

TemplateTable DatabricksDialect::infix_operators() const { return kOperators; }

std::string_view DatabricksDialect::library_program() const { return dialects::library_program("databricks"); }

// Single-quoted like the common form, but a backslash escapes here, and two
// adjacent literals would be read as one concatenated text.
std::string DatabricksDialect::predicate_literal(std::string_view predicate_name) const {
  return quote_with_backslashes("predicate_name:" + std::string(predicate_name), '\'', false);
}

std::string DatabricksDialect::record_literal(std::span<const RecordField> fields) const {
  std::string out = "STRUCT(";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out.append(fields[i].sql).append(" AS ").append(fields[i].name);
  }
  out += ")";
  return out;
}

std::string DatabricksDialect::str_literal(std::string_view text) const {
  return quote_with_backslashes(text, '"', /*escape_line_breaks=*/false);
}

std::string DatabricksDialect::regex_match_condition(std::string_view column, std::string_view pattern) const {
  return "REGEXP_LIKE(" + std::string(column) + ", " + quote_with_backslashes(pattern, '\'', false) + ")";
}

std::string DatabricksDialect::string_cast(std::string_view sql) const {
  return "CAST(" + std::string(sql) + " AS STRING)";
}

}  // namespace velorin::dialects
