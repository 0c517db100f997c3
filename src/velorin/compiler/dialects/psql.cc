// PostgreSQL dialect.
#include "velorin/compiler/dialects/psql.h"

#include "velorin/compiler/dialects/library.h"
#include "velorin/compiler/dialects/literals.h"

namespace velorin::dialects {

namespace {

constexpr TemplateEntry kFunctions[] = {
    {"Range", "(SELECT ARRAY_AGG(x) FROM GENERATE_SERIES(0, {0} - 1) as x)"},
    {"RangeOf", "(SELECT ARRAY_AGG(x) FROM GENERATE_SERIES(0, ARRAY_LENGTH({0}, 1) - 1) as x)"},
    {"ToString", "CAST(%s AS TEXT)"},
    {"ToInt64", "CAST(%s AS BIGINT)"},
    {"ToFloat64", "CAST(%s AS double precision)"},
    {"Element", "({0})[{1} + 1]"},
    {"Size", "COALESCE(ARRAY_LENGTH({0}, 1), 0)"},
    {"Count", "COUNT(DISTINCT {0})"},
    {"MagicalEntangle", "(CASE WHEN {1} = 0 THEN {0} ELSE NULL END)"},
    {"ArrayConcat", "{0} || {1}"},
    {"Split", "STRING_TO_ARRAY({0}, {1})"},
    {"AnyValue", "(ARRAY_AGG(%s))[1]"},
    {"Log", "LN(%s)"},
};

constexpr TemplateEntry kOperators[] = {
    {"++", "%s || %s"},
    {"in", "%s = ANY(%s)"},
};

}  // namespace

TemplateTable PostgreSqlDialect::built_in_functions() const { return kFunctions; }

TemplateTable PostgreSqlDialect::infix_operators() const { return kOperators; }

std::string PostgreSqlDialect::subscript(std::string_view record, std::string_view field, bool /*bare_record*/) const {
  std::string out = "(";
  out.append(record).append(").").append(field);
  return out;
}

std::string_view PostgreSqlDialect::library_program() const { return dialects::library_program("psql"); }

// The fields are written in name order, the order of the declared composite type.
std::string PostgreSqlDialect::record_literal(std::span<const RecordField> fields) const {
  std::string out = "ROW(";
  const auto sorted = fields_by_name(fields);
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ", ";
    out += sorted[i]->sql;
  }
  out += ")::";
  out += record_type_name(record_type_text(fields));
  return out;
}

std::string PostgreSqlDialect::scalar_sql_type(const TypeView& type) const {
  size_t depth = 0;
  const TypeView* inner = &type;
  while (inner->kind() == TypeKind::List) {
    ++depth;
    inner = &inner->list_element();
  }
  std::string out = "text";
  if (inner->kind() == TypeKind::Number) out = "numeric";
  if (inner->kind() == TypeKind::Bool) out = "boolean";
  for (size_t i = 0; i < depth; ++i) out += "[]";
  return out;
}

std::string PostgreSqlDialect::regex_match_condition(std::string_view column, std::string_view pattern) const {
  return std::string(column) + " ~ " + quote_standard(pattern);
}

}  // namespace velorin::dialects
