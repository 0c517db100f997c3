// Trino dialect (Presto shares it).
#include "velorin/compiler/dialects/trino.h"

#include "velorin/compiler/dialects/library.h"

namespace velorin::dialects {

namespace {

constexpr TemplateEntry kFunctions[] = {
    {"Range", "SEQUENCE(0, %s - 1)"},
    {"ToString", "CAST(%s AS VARCHAR)"},
    {"ToInt64", "CAST(%s AS BIGINT)"},
    {"ToFloat64", "CAST(%s AS DOUBLE)"},
    {"AnyValue", "ARBITRARY(%s)"},
    {"ArrayConcat", "{0} || {1}"},
    {"Size", "CARDINALITY({0})"},
    {"Log", "LN({0})"},
    {"Agg++", "FLATTEN(ARRAY_AGG({0}))"},
    {"Element", "ELEMENT_AT({0}, {1} + 1)"},
};

constexpr TemplateEntry kOperators[] = {
    {"++", "CONCAT(%s, %s)"},
    {"in", "CONTAINS({1}, {0})"},
};

}  // namespace

TemplateTable TrinoDialect::built_in_functions() const { return kFunctions; }

TemplateTable TrinoDialect::infix_operators() const { return kOperators; }

std::string_view TrinoDialect::library_program() const { return dialects::library_program("trino"); }

// A ROW literal has positional fields only, so it is cast to a ROW type that
// names them; fields go in name order.
std::string TrinoDialect::record_literal(std::span<const RecordField> fields) const {
  const auto sorted = fields_by_name(fields);
  std::string values;
  std::string types;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) {
      values += ", ";
      types += ", ";
    }
    values += sorted[i]->sql;
    types.append(sorted[i]->name).append(" ").append(row_field_type(field_type(*sorted[i])));
  }
  return "CAST(ROW(" + values + ") AS ROW(" + types + "))";
}

std::string TrinoDialect::string_cast(std::string_view sql) const {
  return "CAST(" + std::string(sql) + " AS VARCHAR)";
}

}  // namespace velorin::dialects
