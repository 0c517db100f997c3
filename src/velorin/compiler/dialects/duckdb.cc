// DuckDB dialect.
#include "velorin/compiler/dialects/duckdb.h"

#include "velorin/compiler/dialects/library.h"
#include "velorin/compiler/dialects/literals.h"

namespace velorin::dialects {

namespace {

constexpr TemplateEntry kFunctions[] = {
    {"Element", "array_extract({0},  CAST({1}+1 AS BIGINT))"},
    {"Range", "Range({0})"},
    {"ValueOfUnnested", "{0}.unnested_pod"},
    {"Size", "LEN({0})"},
    {"Join", "ARRAY_TO_STRING({0}, {1})"},
    {"Count", "COUNT(DISTINCT {0})"},
    {"StringAgg", "GROUP_CONCAT(%s)"},
    {"Sort", "SortList({0})"},
    {"MagicalEntangle", "(CASE WHEN {1} = 0 THEN {0} ELSE NULL END)"},
    {"Format", "Printf(%s)"},
    {"Least", "LEAST(%s)"},
    {"Greatest", "GREATEST(%s)"},
    {"ToString", "CAST(%s AS TEXT)"},
    {"ToFloat64", "CAST(%s AS DOUBLE)"},
    {"DateAddDay", "DATE({0}, {1} || ' days')"},
    {"DateDiffDay", "CAST(JULIANDAY({0}) - JULIANDAY({1}) AS INT64)"},
    {"CurrentTimestamp", "GET_CURRENT_TIMESTAMP()"},
    {"TimeAdd", "{0} + to_microseconds(cast(1000000 * {1} as int64))"},
    {"Rand", "RANDOM(%s)"},
    {"Log", "LN(%s)"},
    {"Set", "ARRAY_AGG(DISTINCT {0} ORDER BY {0})"},
};

constexpr TemplateEntry kOperators[] = {
    {"++", "(%s) || (%s)"},
    {"%", "(%s) % (%s)"},
    {"in", "list_contains({right}, {left})"},
};

}  // namespace

TemplateTable DuckDbDialect::built_in_functions() const { return kFunctions; }

TemplateTable DuckDbDialect::infix_operators() const { return kOperators; }

std::string_view DuckDbDialect::library_program() const { return dialects::library_program("duckdb"); }

std::string DuckDbDialect::record_literal(std::span<const RecordField> fields) const {
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out.append(fields[i].name).append(": ").append(fields[i].sql);
  }
  out += "}";
  return out;
}

std::string DuckDbDialect::regex_match_condition(std::string_view column, std::string_view pattern) const {
  return "regexp_matches(" + std::string(column) + ", " + quote_standard(pattern) + ")";
}

}  // namespace velorin::dialects
