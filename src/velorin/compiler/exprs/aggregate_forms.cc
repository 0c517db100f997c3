// Direct aggregate forms: the engines disagree on how to order an aggregate
// by another column, so each gets its own spelling.
#include "velorin/compiler/exprs/aggregate_forms.h"

#include <initializer_list>

namespace velorin::compiler {

namespace {

std::string concat(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace

std::optional<DirectAggregate> direct_aggregate_of(std::string_view function_name) {
  if (function_name == "Array") return DirectAggregate::Array;
  if (function_name == "ArgMin") return DirectAggregate::ArgMin;
  if (function_name == "ArgMax") return DirectAggregate::ArgMax;
  return std::nullopt;
}

bool has_direct_aggregate_form(std::string_view engine, DirectAggregate aggregate) {
  if (engine == "psql") return aggregate == DirectAggregate::Array;
  return engine == "bigquery" || engine == "trino" || engine == "presto" || engine == "duckdb" ||
         engine == "databricks" || engine == "sqlite";
}

std::string direct_aggregate_form(std::string_view engine, DirectAggregate aggregate, std::string_view a,
                                  std::string_view v) {
  using enum DirectAggregate;
  if (engine == "bigquery") {
    switch (aggregate) {
      case Array: return concat({"ARRAY_AGG(", v, " order by [", a, "][offset(0)])"});
      case ArgMin: return concat({"ARRAY_AGG(", a, " order by [", v, "][offset(0)] limit 1)[OFFSET(0)]"});
      case ArgMax: return concat({"ARRAY_AGG(", a, " order by  [", v, "][offset(0)] desc limit 1)[OFFSET(0)]"});
    }
  }
  if (engine == "trino" || engine == "presto") {
    switch (aggregate) {
      case Array: return concat({"ARRAY_AGG(", v, " order by ", a, ")"});
      case ArgMin: return concat({"(ARRAY_AGG(", a, " order by ", v, "))[1]"});
      case ArgMax: return concat({"(ARRAY_AGG(", a, " order by ", v, " desc))[1]"});
    }
  }
  if (engine == "duckdb") {
    switch (aggregate) {
      case Array: return concat({"ARRAY_AGG(", v, " order by ", a, ")"});
      case ArgMin: return concat({"argmin(", a, ", ", v, ")"});
      case ArgMax: return concat({"argmax(", a, ", ", v, ")"});
    }
  }
  if (engine == "databricks") {
    switch (aggregate) {
      case Array:
        return concat({"TRANSFORM(ARRAY_SORT(COLLECT_LIST(STRUCT(", a, " AS arg, ", v, " AS value))), s -> s.value)"});
      case ArgMin: return concat({"SORT_ARRAY(COLLECT_LIST(STRUCT(", v, " AS value, ", a, " AS arg)))[0].arg"});
      case ArgMax:
        return concat({"SORT_ARRAY(COLLECT_LIST(STRUCT(", v, " AS value, ", a, " AS arg)), false)[0].arg"});
    }
  }
  if (engine == "sqlite") {
    switch (aggregate) {
      case Array: return concat({"ArgMin(", v, ", ", a, ", null)"});
      case ArgMin: return concat({"JSON_EXTRACT(ArgMin(", v, ", ", a, ", 1), '$[0]')"});
      case ArgMax: return concat({"JSON_EXTRACT(ArgMax(", v, ", ", a, ", 1), '$[0]')"});
    }
  }
  // PostgreSQL: only Array has a direct form.
  return concat({"ARRAY_AGG(", v, " order by ", a, ")"});
}

std::pair<std::string, std::string> sqlite_entangled_pair(std::string_view arg, std::string_view value,
                                                          std::string_view entangled_with) {
  const std::string entangled =
      concat({"MagicalEntangle(JSON_OBJECT('arg', ", arg, ", 'value', ", value, "), ", entangled_with, ")"});
  return {concat({"JSON_EXTRACT(", entangled, ", \"$.arg\")"}),
          concat({"JSON_EXTRACT(", entangled, ", \"$.value\")"})};
}

}  // namespace velorin::compiler
