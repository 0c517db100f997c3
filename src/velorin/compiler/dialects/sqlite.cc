// SQLite dialect.
#include "velorin/compiler/dialects/sqlite.h"

#include "velorin/compiler/dialects/library.h"
#include "velorin/compiler/dialects/literals.h"

namespace velorin::dialects {

namespace {

constexpr TemplateEntry kFunctions[] = {
    {"Set", "DistinctListAgg({0})"},
    {"Element", "JSON_EXTRACT({0}, '$[' || {1} || ']')"},
    {"Range",
     "(select json_group_array(n) from (with recursive t as(select 0 as n union all select n + 1 as n from t "
     "where n + 1 < {0}) select n from t) where n < {0})"},
    {"ValueOfUnnested", "{0}.value"},
    {"List", "JSON_GROUP_ARRAY({0})"},
    {"Size", "JSON_ARRAY_LENGTH({0})"},
    {"Join", "JOIN_STRINGS({0}, {1})"},
    {"Count", "COUNT(DISTINCT {0})"},
    {"StringAgg", "GROUP_CONCAT(%s)"},
    {"Sort", "SortList({0})"},
    {"MagicalEntangle", "MagicalEntangle({0}, {1})"},
    {"Format", "Printf(%s)"},
    {"Least", "MIN(%s)"},
    {"Greatest", "MAX(%s)"},
    {"ToString", "CAST(%s AS TEXT)"},
    {"DateAddDay", "DATE({0}, {1} || ' days')"},
    {"DateDiffDay", "CAST(JULIANDAY({0}) - JULIANDAY({1}) AS INT64)"},
    {"SomeValue", "ARRAY_AGG({0} IGNORE NULLS LIMIT 1)[OFFSET(0)]"},
};

constexpr TemplateEntry kOperators[] = {
    {"++", "(%s) || (%s)"},
    {"%", "(%s) % (%s)"},
    {"in", "IN_LIST(%s, %s)"},
};

}  // namespace

TemplateTable SqLiteDialect::built_in_functions() const { return kFunctions; }

TemplateTable SqLiteDialect::infix_operators() const { return kOperators; }

std::string SqLiteDialect::subscript(std::string_view record, std::string_view field, bool bare_record) const {
  if (bare_record) return Dialect::subscript(record, field, bare_record);
  // The JSON path sits in a double-quoted SQL text; a quote in the field name
  // is doubled so it cannot end that text.
  std::string out = "JSON_EXTRACT(";
  out.append(record).append(", \"$.");
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += "\")";
  return out;
}

std::string_view SqLiteDialect::library_program() const { return dialects::library_program("sqlite"); }

std::string SqLiteDialect::record_literal(std::span<const RecordField> fields) const {
  std::string out = "JSON_OBJECT(";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out.append(quote_standard(fields[i].name)).append(", ").append(fields[i].sql);
  }
  out += ")";
  return out;
}

std::string SqLiteDialect::regex_match_condition(std::string_view column, std::string_view pattern) const {
  return std::string(column) + " REGEXP " + quote_standard(pattern);
}

}  // namespace velorin::dialects
