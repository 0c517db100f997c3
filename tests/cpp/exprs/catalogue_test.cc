// The built-in catalogue: keys, merging per engine, template filling, arity.
#include "velorin/compiler/exprs/catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/exprs/basis.h"

namespace velorin::compiler {
namespace {

const std::vector<std::string> kEngines = {"bigquery", "sqlite", "psql", "trino", "presto", "databricks", "duckdb"};

TEST(Catalogue, CamelCaseKeys) {
  const std::map<std::string, std::string> cases = {
      {"aead.decrypt_bytes", "AeadDecryptBytes"}, {"st_geogfromtext", "StGeogfromtext"}, {"abs", "Abs"},
      {"hll_count.merge_partial", "HllCountMergePartial"}, {"atan2", "Atan2"}, {"if", "If"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(to_camel_case(name), key);
}

TEST(Catalogue, BulkTableKeysAndTemplates) {
  const auto bulk = bulk_built_in_functions();
  ASSERT_EQ(bulk.size(), 269u);
  EXPECT_EQ(bulk.front(), (std::pair<std::string, std::string>{"Abs", "ABS(%s)"}));
  EXPECT_EQ(bulk.back(), (std::pair<std::string, std::string>{"VarSamp", "VAR_SAMP(%s)"}));
  std::map<std::string, std::string> by_key(bulk.begin(), bulk.end());
  EXPECT_EQ(by_key.size(), 269u) << "bulk keys must be distinct";
  EXPECT_EQ(by_key["AeadDecryptBytes"], "AEAD.DECRYPT_BYTES(%s)");
  EXPECT_EQ(by_key["NetHost"], "NET.HOST(%s)");
  EXPECT_EQ(by_key["StGeogfromtext"], "ST_GEOGFROMTEXT(%s)");
  EXPECT_EQ(base_built_in_functions().size(), 56u);
  EXPECT_EQ(base_infix_operators().size(), 18u);
}

TEST(Catalogue, MergedTablesPerEngine) {
  // name → (engine → expected template); "" means the engine's table has no entry.
  struct Case {
    const char* name;
    std::map<std::string, std::string> templates;
  };
  const Case cases[] = {
      {"ToString",
       {{"bigquery", "CAST(%s AS STRING)"},
        {"sqlite", "CAST(%s AS TEXT)"},
        {"psql", "CAST(%s AS TEXT)"},
        {"trino", "CAST(%s AS VARCHAR)"},
        {"presto", "CAST(%s AS VARCHAR)"},
        {"databricks", "CAST(%s AS STRING)"},
        {"duckdb", "CAST(%s AS TEXT)"}}},
      // The bulk "COUNT(%s)" gives way to the base, then to the engine.
      {"Count",
       {{"bigquery", "APPROX_COUNT_DISTINCT(%s)"},
        {"sqlite", "COUNT(DISTINCT {0})"},
        {"psql", "COUNT(DISTINCT {0})"},
        {"trino", "APPROX_COUNT_DISTINCT(%s)"},
        {"databricks", "APPROX_COUNT_DISTINCT(%s)"},
        {"duckdb", "COUNT(DISTINCT {0})"}}},
      {"1", {{"bigquery", "MIN(%s)"}, {"duckdb", "MIN(%s)"}}},
      {"AeadEncrypt", {{"bigquery", "AEAD.ENCRYPT(%s)"}, {"psql", "AEAD.ENCRYPT(%s)"}}},
      {"ILike", {{"databricks", "(CAST({0} AS STRING) ILIKE {1})"}, {"bigquery", ""}, {"trino", ""}}},
      {"CurrentTimestamp", {{"duckdb", "GET_CURRENT_TIMESTAMP()"}, {"bigquery", "CURRENT_TIMESTAMP(%s)"}}},
      {"Log", {{"bigquery", "LOG(%s)"}, {"psql", "LN(%s)"}, {"trino", "LN({0})"}, {"duckdb", "LN(%s)"}}},
  };
  for (const Case& c : cases) {
    for (const auto& [engine, want] : c.templates) {
      const auto tables = merge_built_in_tables(*dialects::get(engine));
      EXPECT_EQ(tables.function_template(c.name).value_or(""), want) << engine << " " << c.name;
    }
  }
  // 269 bulk + 56 base - the 23 base names that replace bulk ones.
  EXPECT_EQ(merge_built_in_tables(*dialects::get("bigquery")).functions().size(), 302u);
  for (const std::string& engine : kEngines) {
    EXPECT_EQ(merge_built_in_tables(*dialects::get(engine)).operators().size(), 18u) << engine;
  }
}

TEST(Catalogue, OperatorTemplatesPerEngine) {
  const std::map<std::string, std::string> in = {
      {"bigquery", "(x IN UNNEST(l))"},    {"sqlite", "(IN_LIST(x, l))"},
      {"psql", "(x = ANY(l))"},            {"trino", "(CONTAINS(l, x))"},
      {"presto", "(CONTAINS(l, x))"},      {"databricks", "(ARRAY_CONTAINS(l, x))"},
      {"duckdb", "(list_contains(l, x))"},
  };
  for (const auto& [engine, want] : in) {
    const auto tables = built_in_tables(*dialects::get(engine));
    EXPECT_EQ(apply_operator_template(*tables->operator_template("in"), "x", "l"), want) << engine;
    EXPECT_EQ(apply_operator_template(*tables->operator_template("=="), "a", "b"), "(a = b)") << engine;
    EXPECT_EQ(apply_operator_template(*tables->operator_template("+"), "a", "b"), "((a) + (b))") << engine;
  }
  const auto bigquery = built_in_tables(*dialects::get("bigquery"));
  EXPECT_EQ(apply_operator_template(*bigquery->operator_template("++"), "a", "b"), "(a || b)");
  EXPECT_EQ(apply_operator_template(*bigquery->operator_template("||"), "a", "b"), "(a OR b)");
  EXPECT_EQ(apply_operator_template(*bigquery->operator_template("is not"), "a", "null"), "(a IS NOT null)");
  EXPECT_FALSE(bigquery->operator_template("->").has_value());
  // Operand texts are never searched for placeholders.
  EXPECT_EQ(apply_operator_template("f({right}, {left})", "'{right}'", "'{left}'"), "(f('{left}', '{right}'))");
}

TEST(Catalogue, ApplyTemplateStyles) {
  struct Case {
    const char* sql_template;
    std::vector<std::string> args;
    const char* want;
  };
  const Case cases[] = {
      {"SUM(%s)", {"x"}, "SUM(x)"},
      {"MIN(%s)", {"a", "b", "c"}, "MIN(a, b, c)"},
      {"SUBSTR({0}, {1}, {2})", {"s", "1", "2"}, "SUBSTR(s, 1, 2)"},
      {"ARRAY_AGG(DISTINCT {0} ORDER BY {0})", {"x"}, "ARRAY_AGG(DISTINCT x ORDER BY x)"},
      {"CONTAINS({1}, {0})", {"x", "l"}, "CONTAINS(l, x)"},
      {"{0}[OFFSET({1})]", {"a"}, "a[OFFSET({1})]"},  // a missing argument leaves its placeholder
      {"%s + %s", {"a"}, "a + %s"},
      {"%s = %s", {"a", "b", "c"}, "a = b"},  // surplus arguments are dropped
      {"%d and %s", {"a"}, "%d and a"},
      {"100%", {}, "100%"},
      {"GET_CURRENT_TIMESTAMP()", {"ignored"}, "GET_CURRENT_TIMESTAMP()"},
      {"{3} %s", {"a", "b", "c", "d"}, "{3} a, b, c, d"},  // "{3}" alone is not positional; one %s joins
      {"{1} {3} {01} {10}", {"a", "b", "c", "d"}, "b d {01} {10}"},
      // Inserted texts are not rescanned, so literals that look like placeholders survive.
      {"({0} LIKE {1})", {"'{1}'", "'abc'"}, "('{1}' LIKE 'abc')"},
      {"REPLACE({0}, {1}, {2})", {"s", "'{2}'", "'x'"}, "REPLACE(s, '{2}', 'x')"},
      {"CONCAT(%s, %s)", {"'%s'", "b"}, "CONCAT('%s', b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(apply_template(c.sql_template, c.args), c.want) << c.sql_template;
  const std::string_view views[] = {"a", "b"};
  EXPECT_EQ(apply_template("POW({0}, {1})", views), "POW(a, b)");
}

TEST(Catalogue, ExactArityChecks) {
  auto message = [](std::string_view name, size_t count) -> std::string {
    try {
      check_exact_arity(name, count);
    } catch (const CompileError& e) {
      EXPECT_EQ(e.rule_text, "");
      return e.message;
    }
    return "ok";
  };
  EXPECT_EQ(message("Like", 1), "Built-in function Like expects 2-2 arguments, got 1");
  EXPECT_EQ(message("Like", 3), "Built-in function Like expects 2-2 arguments, got 3");
  EXPECT_EQ(message("If", 2), "Built-in function If expects 3-3 arguments, got 2");
  EXPECT_EQ(message("TimestampAddDays", 0), "Built-in function TimestampAddDays expects 2-2 arguments, got 0");
  EXPECT_EQ(message("Like", 2), "ok");
  EXPECT_EQ(message("If", 3), "ok");
  EXPECT_EQ(message("Substr", 7), "ok");
  EXPECT_EQ(exact_arity("MagicalEntangle"), 2u);
  EXPECT_FALSE(exact_arity("Sum").has_value());
}

// A dialect that withdraws a base function and an operator with empty templates.
class WithdrawingDialect final : public dialects::Dialect {
 public:
  std::string_view name() const override { return "withdrawing"; }
  dialects::TemplateTable built_in_functions() const override { return kFunctions; }
  dialects::TemplateTable infix_operators() const override { return kOperators; }
  std::string_view library_program() const override { return ""; }
  std::string_view unnest_phrase() const override { return ""; }
  dialects::GroupBySpec group_by_spec_by() const override { return dialects::GroupBySpec::ByName; }
  std::string record_literal(std::span<const dialects::RecordField>) const override { return ""; }

 private:
  static constexpr dialects::TemplateEntry kFunctions[] = {{"Abs", ""}, {"Mine", "MINE(%s)"}};
  static constexpr dialects::TemplateEntry kOperators[] = {{"^", ""}};
};

TEST(Catalogue, EmptyTemplatesAreRemovedAfterMergingButStayInTheBasis) {
  const WithdrawingDialect dialect;
  const auto tables = merge_built_in_tables(dialect);
  EXPECT_FALSE(tables.function_template("Abs").has_value());
  EXPECT_FALSE(tables.operator_template("^").has_value());
  EXPECT_EQ(tables.function_template("Mine").value_or(""), "MINE(%s)");
  const auto basis = basis_functions(dialect);
  EXPECT_TRUE(basis.count("Abs"));
  EXPECT_TRUE(basis.count("^"));
  EXPECT_TRUE(basis.count("Mine"));
}

TEST(Catalogue, SharedTablesAreBuiltOncePerDialectClass) {
  const auto a = built_in_tables(*dialects::get("trino"));
  const auto b = built_in_tables(*dialects::get("trino"));
  const auto presto = built_in_tables(*dialects::get("presto"));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), presto.get());
  EXPECT_EQ(a->functions(), presto->functions());
}

TEST(Catalogue, BasisFunctionsPerEngine) {
  for (const std::string& engine : kEngines) {
    SCOPED_TRACE(engine);
    const auto basis = basis_functions_for_engine(engine);
    EXPECT_EQ(basis, basis_functions(*dialects::get(engine)));
    for (const char* name : {"Cast", "TryCast", "If", "SqlExpr", "FlagValue", "In", "Container", "WindowSum",
                             "WindowMax", "WindowMin", "CumulativeSum", "CumulativeMax", "CumulativeMin",
                             "MagicalEntangle", "ValueOfUnnested", "AeadEncrypt", "Sum", "1", "++", "in", "is not"}) {
      EXPECT_TRUE(basis.count(name)) << name;
    }
    EXPECT_EQ(basis.count("ILike"), engine == "databricks" ? 1u : 0u);
    // Every other engine name is a bulk or base key already, so only Databricks
    // (ILike) widens the set.
    if (engine != "databricks") {
      EXPECT_EQ(basis, basis_functions_for_engine("bigquery"));
    }
    EXPECT_FALSE(basis.count("ArgMin"));  // a library predicate, not a function
  }
  // 302 function keys; 18 operators, of which "-" is also the prefix minus; the
  // 15 translator names, of which If (bulk), Container, ValueOfUnnested and
  // MagicalEntangle (base) are keys already.
  EXPECT_EQ(basis_functions_for_engine("bigquery").size(), 302u + 17u + 11u);
  try {
    basis_functions_for_engine("mysql");
    ADD_FAILURE() << "accepted mysql";
  } catch (const CompileError& e) {
    EXPECT_EQ(e.message,
              "Unsupported engine 'mysql'. Supported engines: bigquery, sqlite, psql, trino, presto, databricks, "
              "duckdb.");
  }
}

}  // namespace
}  // namespace velorin::compiler
