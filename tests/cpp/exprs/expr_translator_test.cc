// Expression translator: per-engine SQL of every expression kind, call
// resolution order, error messages, and deep expressions.
#include "velorin/compiler/exprs/expr_translator.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/dialects/dialect.h"

namespace velorin::compiler {
namespace {

// --- Expression trees as the parser writes them -------------------------------

using Fields = std::vector<std::pair<std::string, Json>>;

// Builders move their parts, so even very deep trees are never copied.
Json object_of(std::string key, Json value) {
  JsonObject object;
  object.set(std::move(key), std::move(value));
  return Json(std::move(object));
}
Json object_of(std::string key1, Json value1, std::string key2, Json value2) {
  JsonObject object;
  object.set(std::move(key1), std::move(value1));
  object.set(std::move(key2), std::move(value2));
  return Json(std::move(object));
}

Json var(std::string name) { return object_of("variable", object_of("var_name", std::move(name))); }
Json literal(std::string kind, Json value) {
  return object_of("literal", object_of(std::move(kind), std::move(value)));
}
Json num(std::string text) { return literal("the_number", object_of("number", std::move(text))); }
Json str(std::string text) { return literal("the_string", object_of("the_string", std::move(text))); }
Json boolean(std::string text) { return literal("the_bool", object_of("the_bool", std::move(text))); }
Json null_literal() { return literal("the_null", object_of("the_null", "null")); }
Json predicate_literal(std::string name) {
  return literal("the_predicate", object_of("predicate_name", std::move(name)));
}
Json list(JsonArray items) { return literal("the_list", object_of("element", Json(std::move(items)))); }
Json empty_list() { return literal("the_list", Json::object()); }

Json field(Json key, Json expression) {
  return object_of("field", std::move(key), "value", object_of("expression", std::move(expression)));
}
Json record_internals(Fields fields) {
  JsonArray items;
  for (auto& [name, value] : fields) items.push_back(field(name, std::move(value)));
  return object_of("field_value", Json(std::move(items)));
}
Json record(Fields fields) { return object_of("record", record_internals(std::move(fields))); }

Json call(std::string name, JsonArray positional, Fields named = {}) {
  JsonArray items;
  for (size_t i = 0; i < positional.size(); ++i) items.push_back(field(static_cast<int>(i), std::move(positional[i])));
  for (auto& [key, value] : named) items.push_back(field(key, std::move(value)));
  return object_of("call", object_of("predicate_name", std::move(name), "record",
                                     object_of("field_value", Json(std::move(items)))));
}
Json op(std::string name, Json left, Json right) {
  Fields operands;
  operands.emplace_back("left", std::move(left));
  operands.emplace_back("right", std::move(right));
  return call(std::move(name), {}, std::move(operands));
}
Json subscript(Json of, std::string name) {
  return object_of("subscript", object_of("record", std::move(of), "subscript",
                                          literal("the_symbol", object_of("symbol", std::move(name)))));
}
Json implication(std::vector<std::pair<Json, Json>> branches, std::optional<Json> otherwise) {
  JsonArray if_then;
  for (auto& [condition, consequence] : branches) {
    if_then.push_back(object_of("condition", std::move(condition), "consequence", std::move(consequence)));
  }
  JsonObject body;
  body.set("if_then", Json(std::move(if_then)));
  if (otherwise) body.set("otherwise", std::move(*otherwise));
  return object_of("implication", Json(std::move(body)));
}
Json arg_value(Json arg, Json value) { return record({{"arg", std::move(arg)}, {"value", std::move(value)}}); }

// --- Translating ---------------------------------------------------------------

const char* const kEngines[] = {"bigquery", "sqlite", "psql", "trino", "presto", "databricks", "duckdb"};

Vocabulary default_vocabulary() {
  Vocabulary vocabulary;
  for (const char* name : {"a", "b", "c", "l", "x"}) vocabulary[name] = name;
  return vocabulary;
}

// Answers for the predicate F (table T) and for combines; any other predicate
// is unknown, so calls of it fall through to user functions.
class TestSubqueries : public SubqueryTranslator {
 public:
  std::string translate_table(std::string_view predicate, const ExprTranslator&) override {
    if (predicate == "F") return "T";
    throw CompileError("no such predicate");
  }
  std::string translate_rule(const Json&, const ExprTranslator&, bool) override { return "SELECT 1"; }
  std::optional<std::string> combine_psql_type(const Json&) override { return combine_type; }
  std::optional<std::string> combine_type;
};

struct Context {
  Vocabulary vocabulary = default_vocabulary();
  FlagValues flags;
  SubqueryTranslator* subqueries = nullptr;
};

std::string sql(std::string_view engine, const Json& expression, const Context& setup = {}) {
  auto dialect = dialects::get(engine);
  ExprTranslator translator(setup.vocabulary, *dialect, setup.flags);
  translator.set_subquery_translator(setup.subqueries);
  return translator.convert_to_sql(expression);
}

std::string error_of(std::string_view engine, const Json& expression, const Context& setup = {}) {
  try {
    return "no error: " + sql(engine, expression, setup);
  } catch (const CompileError& error) {
    return error.message;
  }
}

struct EngineCase {
  const char* engine;
  Json expression;
  std::string expected;
};

void expect_cases(const std::vector<EngineCase>& cases, const Context& setup = {}) {
  for (const EngineCase& c : cases) {
    EXPECT_EQ(sql(c.engine, c.expression, setup), c.expected)
        << c.engine << ": " << c.expression.to_string_fmt(false);
  }
}

// --- Operators and built-in functions -----------------------------------------

TEST(ExprTranslator, OperatorsAreParenthesisedOnEveryEngine) {
  const Json chain = op("+", var("a"), op("*", var("b"), var("c")));
  for (const char* engine : kEngines) {
    EXPECT_EQ(sql(engine, chain), "((a) + (((b) * (c))))") << engine;
    EXPECT_EQ(sql(engine, op("==", var("a"), num("1"))), "(a = 1)") << engine;
  }
  // Prefix operators have one argument, so they come from the function table.
  EXPECT_EQ(sql("duckdb", call("!", {var("a")})), "NOT a");
  EXPECT_EQ(sql("duckdb", call("-", {var("a")})), "- a");
}

TEST(ExprTranslator, InclusionPerEngine) {
  const Json in = op("in", var("x"), var("l"));
  expect_cases({
      {"duckdb", in, "(list_contains(l, x))"},
      {"sqlite", in, "(IN_LIST(x, l))"},
      {"bigquery", in, "(x IN UNNEST(l))"},
      {"psql", in, "(x = ANY(l))"},
      {"trino", in, "(CONTAINS(l, x))"},
      {"databricks", in, "(ARRAY_CONTAINS(l, x))"},
      // The condition written for an inclusion in a Container.
      {"bigquery", op("In", var("x"), call("Container", {var("l")})), "(x IN UNNEST(l))"},
  });
}

TEST(ExprTranslator, FunctionTemplatesPerEngine) {
  expect_cases({
      {"bigquery", call("ToString", {var("x")}), "CAST(x AS STRING)"},
      {"psql", call("ToString", {var("x")}), "CAST(x AS TEXT)"},
      {"bigquery", call("Sum", {var("x")}), "SUM(x)"},
      {"duckdb", call("Min", {var("a"), var("b"), var("c")}), "MIN(a, b, c)"},
      {"bigquery", call("Substr", {var("a"), num("1"), num("2")}), "SUBSTR(a, 1, 2)"},
      {"bigquery", call("AeadEncrypt", {var("a"), var("b")}), "AEAD.ENCRYPT(a, b)"},
      {"psql", call("Element", {var("l"), num("0")}), "(l)[0 + 1]"},
      {"duckdb", call("++", {}, {{"left", var("a")}, {"right", var("b")}}), "((a) || (b))"},
      {"bigquery", call("If", {var("c"), num("1"), num("2")}), "IF(c, 1, 2)"},
      {"sqlite", call("If", {var("c"), num("1"), num("2")}), "IF(c, 1, 2)"},
  });
}

TEST(ExprTranslator, ExactArityOfBuiltIns) {
  EXPECT_EQ(error_of("bigquery", call("Like", {var("a")})), "Built-in function Like expects 2-2 arguments, got 1");
  EXPECT_EQ(error_of("duckdb", call("If", {var("c"), num("1")})), "Built-in function If expects 3-3 arguments, got 2");
  // Named arguments count too.
  EXPECT_EQ(error_of("psql", call("Split", {var("a")}, {{"by", str(",")}, {"limit", num("1")}})),
            "Built-in function Split expects 2-2 arguments, got 3");
}

TEST(ExprTranslator, CastsTakeTheTypeFromAStringLiteral) {
  for (const char* engine : {"bigquery", "psql", "databricks"}) {
    EXPECT_EQ(sql(engine, call("Cast", {var("x"), str("INT64")})), "CAST(x AS INT64)") << engine;
    EXPECT_EQ(sql(engine, call("TryCast", {var("x"), str("DATE")})), "TRY_CAST(x AS DATE)") << engine;
  }
  EXPECT_EQ(error_of("bigquery", call("Cast", {var("x")})), "Cast requires 2 arguments");
  EXPECT_EQ(error_of("bigquery", call("TryCast", {var("x"), str("A"), str("B")})), "TryCast requires 2 arguments");
}

// --- Literals, lists, records ---------------------------------------------------

TEST(ExprTranslator, LiteralsPerEngine) {
  expect_cases({
      {"psql", str("it's"), "'it''s'"},
      {"bigquery", str("say \"hi\""), "\"say \\\"hi\\\"\""},
      {"duckdb", num("-1.5"), "-1.5"},
      {"duckdb", literal("the_number", obj({{"number", 42}})), "42"},
      {"duckdb", boolean("true"), "true"},
      {"duckdb", boolean("false"), "false"},
      {"duckdb", null_literal(), "null"},
      {"bigquery", predicate_literal("P"), "STRUCT(\"P\" AS predicate_name)"},
      {"sqlite", predicate_literal("P"), "'predicate_name:P'"},
      {"sqlite", literal("the_symbol", obj({{"symbol", "col0"}})), "col0"},
      // A string literal without its text is the empty string.
      {"psql", literal("the_string", Json::object()), "''"},
  });
}

TEST(ExprTranslator, ListsPerEngine) {
  const Json two = list({num("1"), num("2")});
  expect_cases({
      {"psql", empty_list(), "'{}'"},
      {"psql", list({}), "'{}'"},
      {"duckdb", empty_list(), "[]"},
      {"sqlite", empty_list(), "JSON_ARRAY()"},
      {"databricks", empty_list(), "ARRAY()"},
      {"bigquery", empty_list(), "ARRAY[]"},
      {"bigquery", two, "ARRAY[1, 2]"},
      {"sqlite", two, "JSON_ARRAY(1, 2)"},
      {"duckdb", two, "[1, 2]"},
      {"databricks", two, "ARRAY(1, 2)"},
      {"trino", list({two, list({var("a")})}), "ARRAY[ARRAY[1, 2], ARRAY[a]]"},
  });
}

TEST(ExprTranslator, RecordsPerEngine) {
  const Json r = record({{"b", num("1")}, {"a", str("x")}});
  const std::string psql_type = dialects::record_type_name("{a: string, b: number}");
  expect_cases({
      {"bigquery", r, "STRUCT(1 AS b, \"x\" AS a)"},
      {"databricks", r, "STRUCT(1 AS b, \"x\" AS a)"},
      {"duckdb", r, "{b: 1, a: 'x'}"},
      {"sqlite", r, "JSON_OBJECT('b', 1, 'a', 'x')"},
      {"trino", r, "CAST(ROW('x', 1) AS ROW(a varchar, b double))"},
      {"presto", r, "CAST(ROW('x', 1) AS ROW(a varchar, b double))"},
  });
  EXPECT_EQ(sql("psql", r), "ROW('x', 1)::" + psql_type);

  // Nested records carry their field types into the outer row type; a
  // variable is guessed to be a string.
  const Json nested = record({{"r", record({{"z", boolean("true")}})}, {"v", var("a")}});
  EXPECT_EQ(sql("trino", nested),
            "CAST(ROW(CAST(ROW(true) AS ROW(z boolean)), a) AS ROW(r ROW(z boolean), v varchar))");
  EXPECT_EQ(sql("psql", nested), "ROW(ROW(true)::" + dialects::record_type_name("{z: bool}") + ", a)::" +
                                     dialects::record_type_name("{r: {z: bool}, v: string}"));
  // The literal form of a record translates like the record node.
  EXPECT_EQ(sql("duckdb", literal("the_record", record_internals({{"k", num("1")}}))), "{k: 1}");
}

TEST(ExprTranslator, RecordLiteralTypeGuessesFieldTypes) {
  const Json r = record({{"a", num("1")},
                         {"b", record({{"c", boolean("false")}, {"d", list({})}})},
                         {"e", var("x")},
                         {"f", literal("the_record", record_internals({{"g", num("2")}}))}});
  EXPECT_EQ(record_literal_type(r).to_string(), "{a: number, b: {c: bool, d: string}, e: string, f: {g: number}}");
  EXPECT_EQ(record_field_type(num("3")).to_string(), "number");
  EXPECT_EQ(record_field_type(boolean("true")).to_string(), "bool");
  EXPECT_EQ(record_field_type(var("x")).to_string(), "string");
}

// --- Subscripts and implications --------------------------------------------------

TEST(ExprTranslator, SubscriptsKnowBareTableAliases) {
  Context setup;
  setup.vocabulary = {{"row", "P"}, {"col", "P.col0"}};
  expect_cases(
      {
          {"sqlite", subscript(var("row"), "f"), "P.f"},
          {"sqlite", subscript(var("col"), "f"), "JSON_EXTRACT(P.col0, \"$.f\")"},
          {"psql", subscript(var("col"), "f"), "(P.col0).f"},
          {"bigquery", subscript(var("col"), "f"), "P.col0.f"},
          {"duckdb", subscript(subscript(var("col"), "f"), "g"), "P.col0.f.g"},
      },
      setup);
  // A field given as a number literal, and a computed field.
  const Json by_number = obj({{"subscript", obj({{"record", var("a")}, {"subscript", num("1")}})}});
  EXPECT_EQ(sql("duckdb", by_number), "a.1");
  const Json computed = obj({{"subscript", obj({{"record", var("a")}, {"subscript", var("b")}})}});
  EXPECT_EQ(sql("duckdb", computed), "a.b");
}

TEST(ExprTranslator, ImplicationsAndSubscriptsPushedIntoThem) {
  expect_cases({
      {"duckdb", implication({{var("c"), var("a")}}, std::nullopt), "CASE WHEN c THEN a END"},
      {"duckdb", implication({{var("c"), num("1")}, {var("x"), num("2")}}, num("3")),
       "CASE WHEN c THEN 1 WHEN x THEN 2 ELSE 3 END"},
      // Every branch is a record with the field: the field is taken in each branch.
      {"bigquery",
       subscript(implication({{var("c"), record({{"f", num("1")}, {"g", num("0")}})}}, record({{"f", var("a")}})),
                 "f"),
       "CASE WHEN c THEN 1 ELSE a END"},
      // A branch without the field keeps the subscript outside.
      {"duckdb", subscript(implication({{var("c"), record({{"f", num("1")}})}}, record({{"g", num("2")}})), "f"),
       "CASE WHEN c THEN {f: 1} ELSE {g: 2} END.f"},
  });
}

// --- Call resolution -------------------------------------------------------------

TEST(ExprTranslator, UserFunctionsAndPredicates) {
  EXPECT_EQ(sql("duckdb", call("MyFunc", {var("x"), num("2")})), "MYFUNC(x, 2)");
  EXPECT_EQ(error_of("duckdb", call("myFunc", {var("x")})), "Unknown function or predicate: myFunc");

  TestSubqueries subqueries;
  Context setup;
  setup.subqueries = &subqueries;
  expect_cases(
      {
          {"duckdb", call("F", {num("1"), num("2")}), "(SELECT bralix_value FROM T WHERE col0 = 1 AND col1 = 2)"},
          {"bigquery", call("F", {}), "(SELECT bralix_value FROM T)"},
          // A named argument reads its own column.
          {"psql", call("F", {var("a")}, {{"when", var("b")}}),
           "(SELECT bralix_value FROM T WHERE col0 = a AND when = b)"},
          // The program cannot produce this predicate: a user function.
          {"duckdb", call("MyFunc", {var("x")}), "MYFUNC(x)"},
          // Built-in functions win over predicates.
          {"duckdb", call("Sum", {var("x")}), "SUM(x)"},
      },
      setup);
  EXPECT_EQ(error_of("duckdb", call("myFunc", {var("x")}), setup), "Unknown function or predicate: myFunc");
}

TEST(ExprTranslator, FormatNeedsALiteralOnPresto) {
  expect_cases({
      {"presto", call("Format", {str("%s-%s"), var("a"), var("b")}), "a || '-' || b"},
      {"presto", call("Format", {str("it's %s"), var("a")}), "'it''s ' || a"},
      {"presto", call("Format", {str("%s"), var("a")}), "a"},
      {"presto", call("Format", {str("")}), "''"},
      {"duckdb", call("Format", {str("%d"), var("a")}), "Printf('%d', a)"},
      {"sqlite", call("Format", {str("%s-%s"), var("a"), var("b")}), "Printf('%s-%s', a, b)"},
      {"databricks", call("Format", {str("%s"), var("a")}), "FORMAT_STRING(\"%s\", a)"},
      {"trino", call("Format", {str("%s"), var("a")}), "FORMAT('%s', a)"},
  });
  EXPECT_EQ(error_of("presto", call("Format", {str("%d"), var("a")})),
            "Format on this engine supports only %s placeholders");
  EXPECT_EQ(error_of("presto", call("Format", {str("%s %s"), var("a")})),
            "Format expects 2 argument(s) for its placeholders, got 1");
  EXPECT_EQ(error_of("presto", call("Format", {var("a"), var("b")})),
            "Format on this engine requires a literal format string");
  EXPECT_EQ(error_of("presto", call("Format", {})), "Format on this engine requires a literal format string");
}

TEST(ExprTranslator, DirectAggregateForms) {
  const Json arg_max = call("ArgMax", {arg_value(var("a"), var("b"))});
  const Json arg_min = call("ArgMin", {arg_value(var("a"), var("b"))});
  const Json array = call("Array", {arg_value(var("a"), var("b"))});
  expect_cases({
      {"bigquery", arg_max, "ARRAY_AGG(a order by  [b][offset(0)] desc limit 1)[OFFSET(0)]"},
      {"bigquery", arg_min, "ARRAY_AGG(a order by [b][offset(0)] limit 1)[OFFSET(0)]"},
      {"bigquery", array, "ARRAY_AGG(b order by [a][offset(0)])"},
      {"trino", arg_max, "(ARRAY_AGG(a order by b desc))[1]"},
      {"presto", arg_min, "(ARRAY_AGG(a order by b))[1]"},
      {"duckdb", arg_max, "argmax(a, b)"},
      {"duckdb", arg_min, "argmin(a, b)"},
      {"duckdb", array, "ARRAY_AGG(b order by a)"},
      {"databricks", arg_max, "SORT_ARRAY(COLLECT_LIST(STRUCT(b AS value, a AS arg)), false)[0].arg"},
      {"databricks", array, "TRANSFORM(ARRAY_SORT(COLLECT_LIST(STRUCT(a AS arg, b AS value))), s -> s.value)"},
      {"sqlite", arg_max, "JSON_EXTRACT(ArgMax(b, a, 1), '$[0]')"},
      {"sqlite", array, "ArgMin(b, a, null)"},
      {"psql", array, "ARRAY_AGG(b order by a)"},
      // PostgreSQL has no direct ArgMax: the call keeps its name over the record.
      {"psql", arg_max, "ArgMax(ROW(a, b)::" + dialects::record_type_name("{arg: string, value: string}") + ")"},
      // Any other argument shape is an ordinary call.
      {"duckdb", call("Array", {var("a")}), "ARRAY_AGG(a)"},
  });

  const Json entangled =
      call("ArgMax", {call("MagicalEntangle", {arg_value(var("a"), var("b")), var("x")})});
  expect_cases({
      {"duckdb", entangled, "argmax(a, b)"},
      {"sqlite", entangled,
       "JSON_EXTRACT(ArgMax(JSON_EXTRACT(MagicalEntangle(JSON_OBJECT('arg', a, 'value', b), x), \"$.value\"), "
       "JSON_EXTRACT(MagicalEntangle(JSON_OBJECT('arg', a, 'value', b), x), \"$.arg\"), 1), '$[0]')"},
  });
}

TEST(ExprTranslator, WindowFunctions) {
  expect_cases({
      {"bigquery", call("WindowSum", {var("x"), list({var("a"), var("b")}), var("c"), num("3")}),
       "SUM(x) OVER (PARTITION BY a, b ORDER BY c ROWS BETWEEN 3 PRECEDING AND CURRENT ROW)"},
      {"duckdb", call("CumulativeMax", {var("x"), var("a"), list({var("b"), var("c")})}),
       "MAX(x) OVER (PARTITION BY a ORDER BY b, c ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"},
      {"psql", call("WindowMin", {var("x"), var("a"), var("b"), num("1")}),
       "MIN(x) OVER (PARTITION BY a ORDER BY b ROWS BETWEEN 1 PRECEDING AND CURRENT ROW)"},
  });
  EXPECT_EQ(error_of("duckdb", call("WindowSum", {var("x")})), "WindowSum requires 4 arguments, got 1");
  EXPECT_EQ(error_of("duckdb", call("CumulativeSum", {var("x"), var("a")}, {{"order", var("b")}})),
            "CumulativeSum missing argument 2");
}

TEST(ExprTranslator, SqlExprFillsItsTemplate) {
  expect_cases({
      {"bigquery",
       call("SqlExpr", {str("ARRAY_AGG({value} order by [{arg}][offset(0)])"),
                        record({{"arg", var("a")}, {"value", var("b")}})}),
       "ARRAY_AGG(b order by [a][offset(0)])"},
      {"duckdb", call("SqlExpr", {str("{0} + {1} + {0}"), var("a"), var("b")}), "a + b + a"},
      // Quotes inside the template survive every engine's string literal.
      {"psql", call("SqlExpr", {str("('x' || {s})"), record({{"s", var("a")}})}), "('x' || a)"},
      {"bigquery", call("SqlExpr", {str("REGEXP_SUBSTR({s}, \"c\")"), record({{"s", var("a")}})}),
       "REGEXP_SUBSTR(a, \"c\")"},
      // Unknown placeholders and inserted texts are left as they are.
      {"duckdb", call("SqlExpr", {str("f({x}, {5}, {0})"), str("{0}")}), "f({x}, {5}, '{0}')"},
  });
  EXPECT_EQ(error_of("duckdb", call("SqlExpr", {}, {{"t", str("x")}})),
            "SqlExpr requires at least one positional argument");
  EXPECT_EQ(error_of("duckdb", call("SqlExpr", {var("a")})), "SqlExpr must have first argument be a string literal");
}

TEST(ExprTranslator, FlagValues) {
  Context setup;
  setup.flags = {{"day", "it's"}};
  expect_cases(
      {
          {"psql", call("FlagValue", {str("day")}), "'it''s'"},
          {"bigquery", call("FlagValue", {str("day")}), "\"it's\""},
      },
      setup);
  EXPECT_EQ(error_of("psql", call("FlagValue", {str("night")}), setup), "Undefined flag: night");
  EXPECT_EQ(error_of("psql", call("FlagValue", {var("a")}), setup), "FlagValue argument must be a string literal");
  EXPECT_EQ(error_of("psql", call("FlagValue", {}), setup), "FlagValue requires exactly 1 argument");
}

TEST(ExprTranslator, CombinesGoThroughTheSubqueryTranslator) {
  const Json combine_rule = obj({{"head", obj({{"predicate_name", "Combine"}})}, {"full_text", "Sum{x}"}});
  const Json expression = obj({{"combine", combine_rule}});
  EXPECT_EQ(error_of("duckdb", expression), "Combine expressions require a subquery translator");

  TestSubqueries subqueries;
  Context setup;
  setup.subqueries = &subqueries;
  EXPECT_EQ(sql("psql", expression, setup), "(SELECT 1)");
  subqueries.combine_type = "numeric";
  EXPECT_EQ(sql("psql", op("+", expression, num("1")), setup), "((CAST((SELECT 1) AS numeric)) + (1))");
  EXPECT_EQ(sql("duckdb", expression, setup), "(SELECT 1)");  // the cast is for PostgreSQL only
}

TEST(ExprTranslator, AggregationValuesTranslateTheirExpression) {
  const Json aggregation =
      obj({{"aggregation", obj({{"expression", call("Sum", {var("x")})}, {"expression_heritage", "Sum= x"}})}});
  EXPECT_EQ(sql("duckdb", aggregation), "SUM(x)");
}

// --- Errors ------------------------------------------------------------------------

TEST(ExprTranslator, UndefinedVariableListsTheVocabulary) {
  Context setup;
  setup.vocabulary = {{"b", "T.b"}, {"a", "T.a"}};
  EXPECT_EQ(sql("duckdb", var("a"), setup), "T.a");
  try {
    sql("duckdb", op("+", var("a"), var("y")), setup);
    FAIL() << "expected an error";
  } catch (const CompileError& error) {
    EXPECT_EQ(error.message, "Undefined variable: y (vocab: [\"a\", \"b\"])");
    EXPECT_EQ(error.rule_text, "y");
  }
  setup.vocabulary.clear();
  EXPECT_EQ(error_of("duckdb", var("y"), setup), "Undefined variable: y (vocab: [])");
}

TEST(ExprTranslator, MalformedExpressions) {
  EXPECT_EQ(error_of("duckdb", Json("x")), "Expected object expression, got: \"x\"");
  EXPECT_EQ(error_of("duckdb", op("+", var("a"), arr({1}))), "Expected object expression, got: [1]");
  EXPECT_EQ(error_of("duckdb", obj({{"zeta", 1}, {"alpha", 2}, {"expression_heritage", "?"}, {"type", "t"}})),
            "Unknown expression type: [\"alpha\", \"zeta\"]");
  EXPECT_EQ(error_of("duckdb", obj({{"expression_heritage", "?"}})), "Empty expression");
  EXPECT_EQ(error_of("duckdb", literal("the_weird", 1)), "Unknown literal type");
}

// --- GROUP BY and field names --------------------------------------------------------

TEST(ExprTranslator, GroupByKeysAreNeverBareLiterals) {
  auto dialect = dialects::get("psql");
  const FlagValues flags;
  ExprTranslator translator(default_vocabulary(), *dialect, flags);
  EXPECT_EQ(translator.convert_to_sql_for_group_by(num("7")), "7 + 0");
  EXPECT_EQ(translator.convert_to_sql_for_group_by(str("s")), "('s' || '')");
  EXPECT_EQ(translator.convert_to_sql_for_group_by(var("a")), "a");
}

TEST(ExprTranslator, FieldNamesAsSqlColumns) {
  EXPECT_EQ(bralix_field_to_sql_field("col_0"), "col_0");
  EXPECT_EQ(bralix_field_to_sql_field("a b"), "\"a b\"");
  EXPECT_EQ(bralix_field_to_sql_field("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(bralix_field_to_sql_field("*"), "\"*\"");
}

// --- Deep expressions ------------------------------------------------------------------

TEST(ExprTranslator, DeepExpressionsDoNotExhaustTheStack) {
  constexpr int kTerms = 50000;
  // a + a + … + a, associating to the left as the parser writes it. Built by
  // moving, so the tree is never copied.
  Json chain = var("a");
  for (int i = 1; i < kTerms; ++i) chain = op("+", std::move(chain), var("a"));
  const std::string text = sql("duckdb", chain);
  // Each operator adds "((", ") + (" and "))" around its operands.
  EXPECT_EQ(text.size(), static_cast<size_t>(kTerms) + static_cast<size_t>(kTerms - 1) * 9);
  EXPECT_TRUE(text.starts_with(std::string(2 * (kTerms - 1), '(') + "a) + (a))) + (a))"));
  EXPECT_TRUE(text.ends_with(") + (a))"));

  Json nested = num("1");
  for (int i = 0; i < kTerms; ++i) {
    JsonArray items;
    items.push_back(std::move(nested));
    nested = list(std::move(items));
  }
  const std::string lists = sql("duckdb", nested);
  EXPECT_EQ(lists, std::string(kTerms, '[') + "1" + std::string(kTerms, ']'));

  Json records = num("1");
  for (int i = 0; i < 3000; ++i) {
    JsonArray items;
    items.push_back(field("f", std::move(records)));
    records = object_of("record", object_of("field_value", Json(std::move(items))));
  }
  const std::string struct_text = sql("duckdb", records);
  EXPECT_EQ(struct_text.size(), 3000 * 5 + 1);
}

}  // namespace
}  // namespace velorin::compiler
