// The SELECT of a rule: exact SQL from program text through extraction,
// elimination and assembly, with the real expression translator and dialects.
#include <gtest/gtest.h>

#include "rules_fixtures.h"

namespace velorin::compiler {
namespace {

using testing::sql_of;

TEST(SelectTest, ExactSql) {
  struct Case {
    const char* rule;
    const char* engine;
    const char* sql;
  };
  const Case cases[] = {
      {"Q(x) :- P(x);", "duckdb", "SELECT\n  P.col0 AS col0\nFROM\n  P"},
      {"Q(x) :- P(x), R(x);", "duckdb", "SELECT\n  P.col0 AS col0\nFROM\n  P, R\nWHERE\n  (R.col0 = P.col0)"},
      {"Q(x, y) :- P(x), P(y);", "duckdb", "SELECT\n  P.col0 AS col0,\n  t_0_P.col0 AS col1\nFROM\n  P, P AS t_0_P"},
      {"Q(1);", "duckdb", "SELECT\n  1 AS col0"},
      {"Q();", "duckdb", "SELECT\n"},
      {"Q(1) :- 1 == 2;", "duckdb",
       "SELECT\n  1 AS col0\nFROM\n  (SELECT 'singleton' as s) as unused_singleton\nWHERE\n  (1 = 2)"},
      {"Q(x) :- P(x), x > 1, x < 5;", "duckdb",
       "SELECT\n  P.col0 AS col0\nFROM\n  P\nWHERE\n  (P.col0 > 1) AND\n  (P.col0 < 5)"},
      // The whole row: no " AS " after a ".*" expression.
      {"Q(..r) :- P(a: 1, ..r);", "duckdb",
       "SELECT\n  (SELECT AS STRUCT P.* EXCEPT (a)).*\nFROM\n  P\nWHERE\n  (P.a = 1)"},
      // x == x + 1 holds for no row, so it must stay in the WHERE clause.
      {"Q(x) :- P(x), x == x + 1;", "duckdb", "SELECT\n  P.col0 AS col0\nFROM\n  P\nWHERE\n  (P.col0 = ((P.col0) + (1)))"},
      {"Q(x) :- P(r), R(y), r == {a: x, b: y};", "bigquery",
       "SELECT\n  P.col0.a AS col0\nFROM\n  P, R\nWHERE\n  (P.col0.b = R.col0)"},
      // Predicate values read the value column of their table.
      {"Q(F(x)) :- P(x);", "duckdb", "SELECT\n  F.bralix_value AS col0\nFROM\n  P, F\nWHERE\n  (F.col0 = P.col0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(sql_of(c.rule, c.engine), c.sql) << c.rule << " on " << c.engine;
}

// A row of literals is written from the rule itself: the same text as the
// general way on every engine. Any other rule is left to the general way.
TEST(SelectTest, LiteralRowsAsTheGeneralWayWritesThem) {
  const char* rows[] = {
      "Q(1);",
      "Q(a: 1, b: \"x\", c: true, d: null, e: -2.5, f: false);",
      "Q(\"it's\", 3, \"\");",
      "Q(1, 2, Select: \"keyword\", `odd name`: 4);",
  };
  const char* others[] = {
      "Q();",          "Q(1) distinct;", "Q(x) :- P(x);", "Q(1) :- 1 == 2;", "Q([1, 2]);",
      "Q(a: {b: 1});", "Q(1 + 2);",      "Q(F(1));",      "Q(x: 1, y: x);",
  };
  for (const char* engine : {"bigquery", "sqlite", "psql", "duckdb", "trino", "presto", "databricks"}) {
    std::unique_ptr<const dialects::Dialect> dialect = dialects::get(engine);
    for (const char* row : rows) {
      const std::optional<std::string> sql = literal_row_sql(testing::parse_rule(row), *dialect);
      ASSERT_TRUE(sql.has_value()) << row << " on " << engine;
      EXPECT_EQ(*sql, sql_of(row, engine)) << row << " on " << engine;
    }
    for (const char* rule : others)
      EXPECT_FALSE(literal_row_sql(testing::parse_rule(rule), *dialect)) << rule << " on " << engine;
  }
}

TEST(SelectTest, TableTextFromTheSubqueryTranslator) {
  NamesAllocator allocator;
  auto dialect = dialects::get("duckdb");
  testing::TestSubqueryTranslator translator(allocator, *dialect);
  translator.tables["P"] = "(SELECT 1 AS col0)";
  EXPECT_EQ(translator.rule_sql(testing::parse_rule("Q(x) :- P(x);")),
            "SELECT\n  P.col0 AS col0\nFROM\n  (SELECT 1 AS col0) AS P");
}

TEST(SelectTest, UnnestedLists) {
  struct Case {
    const char* engine;
    const char* sql;
  };
  const char* rule = "Q(y) :- x in [1, 2], y in [x, 3];";
  const Case cases[] = {
      {"trino",
       "SELECT\n  x_2 AS col0\nFROM\n  UNNEST(ARRAY[1, 2]) as zaltrop(x_1), UNNEST(ARRAY[x_1, 3]) as zaltrop(x_2)"},
      {"bigquery", "SELECT\n  x_2 AS col0\nFROM\n  UNNEST(ARRAY[1, 2]) as x_1, UNNEST(ARRAY[x_1, 3]) as x_2"},
  };
  for (const Case& c : cases) EXPECT_EQ(sql_of(rule, c.engine), c.sql) << c.engine;
  // A "{1}" inside the list is text of the list, not a place for the name.
  EXPECT_EQ(sql_of("Q(x) :- x in [\"{1}\"];", "bigquery"),
            "SELECT\n  x_1 AS col0\nFROM\n  UNNEST(ARRAY[\"{1}\"]) as x_1");
}

TEST(SelectTest, GroupByPerEngine) {
  struct Case {
    const char* engine;
    const char* group_by;
  };
  const char* rule = "Q(a:, c? Sum= x, b:) distinct :- P(a:, b:, x:);";
  const Case cases[] = {
      {"bigquery", "\nGROUP BY a, b"},
      {"trino", "\nGROUP BY 1, 3"},
      {"databricks", "\nGROUP BY 1, 3"},
      {"duckdb", "\nGROUP BY P.a, P.b"},
  };
  for (const Case& c : cases) {
    std::string sql = sql_of(rule, c.engine);
    ASSERT_GE(sql.size(), std::string(c.group_by).size());
    EXPECT_EQ(sql.substr(sql.size() - std::string(c.group_by).size()), c.group_by) << c.engine << "\n" << sql;
  }
  // A literal key is written so that it cannot read as a position.
  std::string sql = sql_of("Q(k: 7, c? Sum= x) distinct :- P(x:);", "duckdb");
  EXPECT_EQ(sql.substr(sql.rfind('\n')), "\nGROUP BY 7 + 0");
  // A distinct rule always has a FROM clause.
  EXPECT_EQ(sql_of("Q(k: 7) distinct;", "bigquery"),
            "SELECT\n  7 AS k\nFROM\n  (SELECT 'singleton' as s) as unused_singleton\nGROUP BY k");
}

TEST(SelectTest, HandBuiltStructures) {
  auto dialect = dialects::get("trino");
  NamesAllocator allocator;
  testing::TestSubqueryTranslator translator(allocator, *dialect);
  FlagValues flags;

  // A "~" condition writes nothing, but still asks for a FROM clause.
  RuleStructure silent;
  silent.select.insert_or_assign("col0", Json(obj({{"literal", obj({{"the_number", obj({{"number", "1"}})}})}})));
  silent.constraints.push_back(obj({{"call", obj({{"predicate_name", "~"}, {"record", obj({{"field_value", arr({})}})}})}}));
  EXPECT_EQ(silent.as_sql(translator, *dialect, flags),
            "SELECT\n  1 AS col0\nFROM\n  (SELECT 'singleton' as s) as unused_singleton");

  // Group-by names that are not select columns are left out.
  RuleStructure grouped;
  grouped.add_variable_column("x_0", "T", "a");
  grouped.tables.insert_or_assign("T", "T");
  grouped.select.insert_or_assign("a", make_var_expr("x_0"));
  grouped.group_by_columns = {"missing", "a"};
  EXPECT_EQ(grouped.as_sql(translator, *dialect, flags), "SELECT\n  T.a AS a\nFROM\n  T\nGROUP BY 1");

  // A select column named "*" gets no alias.
  RuleStructure star;
  star.add_variable_column("x_0", "T", "*");
  star.tables.insert_or_assign("T", "T");
  star.select.insert_or_assign("*", make_var_expr("x_0"));
  EXPECT_EQ(star.as_sql(translator, *dialect, flags), "SELECT\n  " + dialect->subscript("T", "*", true) + "\nFROM\n  T");
}

TEST(SelectTest, Errors) {
  try {
    sql_of("Q() :- P(x);");
    FAIL() << "expected an error";
  } catch (const CompileError& error) {
    EXPECT_EQ(error.message, "Rule produces no columns");
    EXPECT_EQ(error.rule_text, "Q() :- P(x)");
  }
  try {
    // x is unbound; what is left of it is the head's internal variable.
    sql_of("Q(x) :- P(y);");
    FAIL() << "expected an error";
  } catch (const CompileError& error) {
    EXPECT_EQ(error.message, "Undefined variable: x_0 (vocab: [\"x_1\"])");
  }
}

TEST(SelectTest, NegationIsCorrelatedWithTheOuterRow) {
  EXPECT_EQ(sql_of("Q(x) :- P(x), ~R(x);", "bigquery"),
            "SELECT\n  P.col0 AS col0\nFROM\n  P\nWHERE\n"
            "  ((SELECT\n    MIN(1) AS bralix_value\n  FROM\n    R\n  WHERE\n    (R.col0 = P.col0)) IS NULL)");
  // With the combine decoration the combine's own variables avoid both the
  // outer x_1 and the decoration variable x_0.
  EXPECT_EQ(sql_of("Q(x) :- P(x), ~R(x);", "duckdb"),
            "SELECT\n  P.col0 AS col0\nFROM\n  P\nWHERE\n"
            "  ((SELECT\n    MIN((CASE WHEN x_3.unnested_pod = 0 THEN 1 ELSE NULL END)) AS bralix_value\n  FROM\n"
            "    R, (select unnest([0]) as unnested_pod) as x_3\n  WHERE\n    (R.col0 = P.col0)) IS NULL)");
}

TEST(SelectTest, CombineWithLocalVariable) {
  // y belongs to the Sum; x comes from the outer row. The subquery is one
  // SELECT item and is not re-indented.
  EXPECT_EQ(sql_of("Q(x, s) :- P(x), s == Sum{y :- R(x, y)};", "bigquery"),
            "SELECT\n  P.col0 AS col0,\n  (SELECT\n  SUM(R.col1) AS bralix_value\nFROM\n  R\nWHERE\n"
            "  (R.col0 = P.col0)) AS col1\nFROM\n  P");
}

}  // namespace
}  // namespace velorin::compiler
