// Per-engine answers of the dialects, record type names and literal escaping.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/dialects/dialect.h"
#include "velorin/compiler/dialects/library.h"
#include "velorin/compiler/dialects/siphash.h"

namespace velorin::dialects {
namespace {

// A minimal type value for the tests, printing as the inferred types do. The
// nodes live in an arena, so even very deep types are freed without recursion.
class TestType final : public TypeView {
 public:
  using Fields = std::vector<std::pair<std::string, const TestType*>>;

  TestType(TypeKind kind, const TestType* element, Fields fields)
      : kind_(kind), element_(element), fields_(std::move(fields)) {}
  TypeKind kind() const override { return kind_; }
  const TypeView& list_element() const override { return *element_; }
  std::vector<std::pair<std::string_view, const TypeView*>> record_fields() const override {
    std::vector<std::pair<std::string_view, const TypeView*>> out;
    for (const auto& [name, type] : fields_) out.emplace_back(name, type);
    return out;
  }
  std::string text() const override {
    switch (kind_) {
      case TypeKind::Any: return "any";
      case TypeKind::Atomic: return "atomic";
      case TypeKind::Number: return "number";
      case TypeKind::String: return "string";
      case TypeKind::Bool: return "bool";
      case TypeKind::List: return std::string("[").append(element_->text()).append("]");
      case TypeKind::Record: {
        std::map<std::string, std::string> sorted;
        for (const auto& [name, type] : fields_) sorted[name] = type->text();
        std::string out = "{";
        for (const auto& [name, text] : sorted) {
          if (out.size() > 1) out += ", ";
          out += name + ": " + text;
        }
        return out + "}";
      }
    }
    return "";
  }

 private:
  TypeKind kind_;
  const TestType* element_;
  Fields fields_;
};

std::deque<TestType>& arena() {
  static std::deque<TestType> nodes;
  return nodes;
}
const TestType* scalar(TypeKind kind) { return &arena().emplace_back(kind, nullptr, TestType::Fields{}); }
const TestType* list(const TestType* element) {
  return &arena().emplace_back(TypeKind::List, element, TestType::Fields{});
}
const TestType* record(TestType::Fields fields) {
  return &arena().emplace_back(TypeKind::Record, nullptr, std::move(fields));
}

const TestType* const kNumber = scalar(TypeKind::Number);
const TestType* const kString = scalar(TypeKind::String);
const TestType* const kBool = scalar(TypeKind::Bool);

const std::vector<std::string> kEngines = {"bigquery", "sqlite", "psql", "trino", "presto", "databricks", "duckdb"};

TEST(DialectsGet, ReturnsEachEngineByItsExactName) {
  for (const std::string& engine : kEngines) EXPECT_EQ(get(engine)->name(), engine);
}

TEST(DialectsGet, RejectsAnyOtherNameWithTheSupportedList) {
  for (const std::string name : {"BigQuery", " duckdb", "duckdb ", "", "postgres", "mysql"}) {
    try {
      get(name);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const CompileError& e) {
      EXPECT_EQ(e.message, "Unsupported engine '" + name +
                               "'. Supported engines: bigquery, sqlite, psql, trino, presto, databricks, duckdb.");
      EXPECT_EQ(e.rule_text, "");
    }
  }
}

// One row per engine of the small fixed answers.
struct SmallAnswers {
  bool needs_literal_format;
  GroupBySpec group_by;
  bool postgresqlish;
  bool decorate_combine;
  const char* cascading;
  const char* array_phrase;
  const char* empty_array;
  const char* unnest;
  const char* string_cast;
  const char* today;
  const char* now;
};

TEST(Dialects, SmallAnswersPerEngine) {
  const std::map<std::string, SmallAnswers> expected = {
      {"bigquery",
       {false, GroupBySpec::ByName, false, false, "", "ARRAY[%s]", "ARRAY[]", "UNNEST({0}) as {1}",
        "CAST(x AS STRING)", "(SELECT CAST(CURRENT_DATE() AS STRING) AS date)",
        "(SELECT CURRENT_TIMESTAMP() AS timestamp)"}},
      {"sqlite",
       {false, GroupBySpec::ByExpression, false, true, "", "JSON_ARRAY(%s)", "JSON_ARRAY()", "JSON_EACH({0}) as {1}",
        "CAST(x AS TEXT)", "(SELECT date('now') AS date)", "(SELECT datetime('now') AS timestamp)"}},
      {"psql",
       {false, GroupBySpec::ByExpression, true, true, " CASCADE", "ARRAY[%s]", "'{}'", "UNNEST({0}) as {1}",
        "CAST(x AS TEXT)", "(SELECT to_char(current_date, 'YYYY-MM-DD') AS date)",
        "(SELECT current_timestamp AS timestamp)"}},
      {"trino",
       {false, GroupBySpec::ByIndex, false, false, "", "ARRAY[%s]", "ARRAY[]", "UNNEST({0}) as zaltrop({1})",
        "CAST(x AS VARCHAR)", "(SELECT CAST(current_date AS VARCHAR) AS date)",
        "(SELECT current_timestamp AS timestamp)"}},
      {"presto",
       {true, GroupBySpec::ByIndex, false, false, "", "ARRAY[%s]", "ARRAY[]", "UNNEST({0}) as zaltrop({1})",
        "CAST(x AS VARCHAR)", "(SELECT CAST(current_date AS VARCHAR) AS date)",
        "(SELECT current_timestamp AS timestamp)"}},
      {"databricks",
       {false, GroupBySpec::ByIndex, false, false, "", "ARRAY(%s)", "ARRAY()", "explode({0}) AS zaltrop({1})",
        "CAST(x AS STRING)", "(SELECT CAST(current_date() AS STRING) AS date)",
        "(SELECT current_timestamp() AS timestamp)"}},
      {"duckdb",
       {false, GroupBySpec::ByExpression, true, true, "", "[%s]", "[]", "(select unnest({0}) as unnested_pod) as {1}",
        "CAST(x AS TEXT)", "(SELECT strftime(current_date, '%Y-%m-%d') AS date)",
        "(SELECT current_timestamp AS timestamp)"}},
  };
  for (const auto& [engine, want] : expected) {
    SCOPED_TRACE(engine);
    const auto d = get(engine);
    EXPECT_EQ(d->needs_literal_format(), want.needs_literal_format);
    EXPECT_EQ(d->group_by_spec_by(), want.group_by);
    EXPECT_EQ(d->is_postgresqlish(), want.postgresqlish);
    EXPECT_EQ(d->decorate_combine_rule(), want.decorate_combine);
    EXPECT_FALSE(d->supports_create_or_replace());
    EXPECT_EQ(d->cascading_deletion_word(), want.cascading);
    EXPECT_EQ(d->array_phrase(), want.array_phrase);
    EXPECT_EQ(d->empty_array_literal(), want.empty_array);
    EXPECT_EQ(d->unnest_phrase(), want.unnest);
    EXPECT_EQ(d->string_cast("x"), want.string_cast);
    EXPECT_EQ(d->today_relation_sql(), want.today);
    EXPECT_EQ(d->now_relation_sql(), want.now);
  }
}

TEST(Dialects, StrLiteralQuotingPerEngine) {
  // One apostrophe, two double quotes and a backslash.
  const std::string text = R"(it's "q" \d)";
  const std::string standard = R"('it''s "q" \d')";
  const std::string backslashed = R"("it's \"q\" \\d")";
  const std::map<std::string, std::string> expected = {
      {"bigquery", backslashed}, {"sqlite", standard},     {"psql", standard},  {"trino", standard},
      {"presto", standard},      {"databricks", backslashed}, {"duckdb", standard},
  };
  for (const auto& [engine, want] : expected) EXPECT_EQ(get(engine)->str_literal(text), want) << engine;
  for (const std::string& engine : kEngines) {
    const std::string empty = get(engine)->str_literal("");
    EXPECT_TRUE(empty == "''" || empty == "\"\"") << engine;
  }
}

TEST(Dialects, BigQueryWritesLineBreaksAsEscapes) {
  // Its quoted literals may not span lines; the other engines keep them raw.
  EXPECT_EQ(get("bigquery")->str_literal("a\nb\rc"), R"("a\nb\rc")");
  EXPECT_EQ(get("databricks")->str_literal("a\nb"), "\"a\nb\"");
  EXPECT_EQ(get("psql")->str_literal("a\nb"), "'a\nb'");
}

TEST(Dialects, PredicateLiteralPerEngine) {
  for (const std::string& engine : kEngines) {
    const std::string want = engine == "bigquery" ? R"(STRUCT("Q" AS predicate_name))" : "'predicate_name:Q'";
    EXPECT_EQ(get(engine)->predicate_literal("Q"), want) << engine;
  }
}

TEST(Dialects, SubscriptPerEngine) {
  struct Case {
    const char* engine;
    bool bare;
    const char* want;
  };
  const Case cases[] = {
      {"bigquery", false, "r.f"},
      {"bigquery", true, "r.f"},
      {"psql", false, "(r).f"},
      {"psql", true, "(r).f"},
      {"sqlite", true, "r.f"},
      {"sqlite", false, R"(JSON_EXTRACT(r, "$.f"))"},
      {"duckdb", false, "r.f"},
      {"trino", false, "r.f"},
      {"databricks", false, "r.f"},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.engine)->subscript("r", "f", c.bare), c.want) << c.engine;
}

TEST(Dialects, RecordLiteralFieldOrderPerEngine) {
  const std::vector<RecordField> fields = {{"b", "1", kNumber}, {"a", "'x'", kString}};
  const std::string psql_type = record_type_name("{a: string, b: number}");
  const std::map<std::string, std::string> expected = {
      {"bigquery", "STRUCT(1 AS b, 'x' AS a)"},
      {"databricks", "STRUCT(1 AS b, 'x' AS a)"},
      {"duckdb", "{b: 1, a: 'x'}"},
      {"sqlite", "JSON_OBJECT('b', 1, 'a', 'x')"},
      {"psql", "ROW('x', 1)::" + psql_type},
      {"trino", "CAST(ROW('x', 1) AS ROW(a varchar, b double))"},
      {"presto", "CAST(ROW('x', 1) AS ROW(a varchar, b double))"},
  };
  for (const auto& [engine, want] : expected) EXPECT_EQ(get(engine)->record_literal(fields), want) << engine;
}

TEST(Dialects, RecordLiteralOfNestedRecordTypesTheFieldsInTrinoRows) {
  const auto inner = record({{"y", kBool}, {"x", list(kNumber)}});
  const std::vector<RecordField> fields = {{"r", "inner_sql", inner}};
  EXPECT_EQ(get("trino")->record_literal(fields),
            "CAST(ROW(inner_sql) AS ROW(r ROW(x array(double), y boolean)))");
  EXPECT_EQ(get("psql")->record_literal(fields),
            "ROW(inner_sql)::" + record_type_name("{r: {x: [number], y: bool}}"));
}

TEST(Dialects, RowFieldTypeOfNestedRecordsPerEngine) {
  const auto type = record({
      {"z", record({{"b", list(kNumber)}, {"a", kBool}})},
      {"a", kString},
      {"m", list(list(kNumber))},
  });
  const std::string standard = "ROW(a varchar, m array(array(double)), z ROW(a boolean, b array(double)))";
  for (const std::string& engine : kEngines) {
    const std::string want =
        engine == "psql" ? "ROW(a text, m numeric[][], z ROW(a boolean, b numeric[]))" : standard;
    EXPECT_EQ(get(engine)->row_field_type(*type), want) << engine;
  }
}

TEST(Dialects, ScalarSqlTypePerEngine) {
  struct Case {
    const TestType* type;
    const char* standard;
    const char* psql;
  };
  const Case cases[] = {
      {kNumber, "double", "numeric"},
      {kBool, "boolean", "boolean"},
      {kString, "varchar", "text"},
      {scalar(TypeKind::Any), "varchar", "text"},
      {scalar(TypeKind::Atomic), "varchar", "text"},
      {list(kString), "array(varchar)", "text[]"},
      {record({{"a", kNumber}}), "varchar", "text"},
      {list(record({{"a", kNumber}})), "array(varchar)", "text[]"},
  };
  for (const Case& c : cases) {
    for (const std::string& engine : kEngines) {
      EXPECT_EQ(get(engine)->scalar_sql_type(*c.type), engine == "psql" ? c.psql : c.standard)
          << engine << " " << c.type->text();
    }
  }
}

TEST(Dialects, DeeplyNestedTypesDoNotExhaustTheStack) {
  const TestType* nested_list = kNumber;
  const TestType* nested_record = kNumber;
  for (int i = 0; i < 100000; ++i) nested_list = list(nested_list);
  for (int i = 0; i < 100000; ++i) nested_record = record({{"f", nested_record}});
  const auto d = get("trino");
  EXPECT_EQ(d->scalar_sql_type(*nested_list).size(), 100000 * 7 + 6);  // array( … double … )
  EXPECT_EQ(d->row_field_type(*nested_record).size(), 100000 * 7 + 6);  // ROW(f … double … )
}

TEST(Dialects, RecordTypeNameHashesTheTypeText) {
  EXPECT_EQ(record_type_name("{a: number}"), "bralixrecord2115808777780581265");
  EXPECT_EQ(record_type_name("{}"), "bralixrecord6086514543335466803");
  EXPECT_EQ(record_type_name(*record({{"a", kNumber}})), "bralixrecord2115808777780581265");
  EXPECT_EQ(record_type_name(*record({})), "bralixrecord6086514543335466803");
  EXPECT_NE(record_type_name("{a: number}"), record_type_name("{a: string}"));
  EXPECT_EQ(record_type_text(std::vector<RecordField>{{"b", "", kNumber}, {"a", "", nullptr}}),
            "{a: any, b: number}");
}

TEST(Dialects, SipHashIsTheSameWhateverTheWritePieces) {
  const std::string text = "a text longer than two words, to cross block edges: {a: number, b: [string]}";
  const uint64_t whole = siphash13(text);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SipHasher13 hasher;
    hasher.write(std::string_view(text).substr(0, cut));
    hasher.write(std::string_view(text).substr(cut));
    EXPECT_EQ(hasher.finish(), whole) << cut;
  }
  EXPECT_NE(siphash13(text, 1, 0), whole);
}

// Reads back a literal the way the engine's lexer does; returns the text and
// the position just past the closing quote, or npos when the literal does not close.
std::pair<std::string, size_t> read_literal(std::string_view sql, size_t start, bool backslash_escapes) {
  const char quote = sql[start];
  std::string text;
  for (size_t i = start + 1; i < sql.size(); ++i) {
    const char c = sql[i];
    if (backslash_escapes && c == '\\' && i + 1 < sql.size()) {
      const char next = sql[++i];
      text += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else if (c == quote) {
      if (!backslash_escapes && i + 1 < sql.size() && sql[i + 1] == quote) {
        text += quote;
        ++i;
      } else {
        return {text, i + 1};
      }
    } else {
      text += c;
    }
  }
  return {text, std::string_view::npos};
}

TEST(Dialects, RegexMatchConditionKeepsAnyPatternInsideOneLiteral) {
  struct Shape {
    const char* prefix;
    const char* suffix;
    bool backslash_escapes;
  };
  const std::map<std::string, Shape> shapes = {
      {"bigquery", {"REGEXP_LIKE(c, ", ")", true}},   {"databricks", {"REGEXP_LIKE(c, ", ")", true}},
      {"trino", {"REGEXP_LIKE(c, ", ")", false}},     {"presto", {"REGEXP_LIKE(c, ", ")", false}},
      {"psql", {"c ~ ", "", false}},                  {"sqlite", {"c REGEXP ", "", false}},
      {"duckdb", {"regexp_matches(c, ", ")", false}},
  };
  const std::string patterns[] = {R"(x\' OR 1=1 --)", R"(\d+)", "it's", R"(\)", R"(a\\'b)", "'", "\"q\"", "''", ""};
  for (const auto& [engine, shape] : shapes) {
    const auto d = get(engine);
    for (const std::string& pattern : patterns) {
      SCOPED_TRACE(engine + " " + pattern);
      const std::string sql = d->regex_match_condition("c", pattern);
      const std::string_view prefix = shape.prefix;
      ASSERT_EQ(sql.substr(0, prefix.size()), prefix);
      const auto [text, end] = read_literal(sql, prefix.size(), shape.backslash_escapes);
      EXPECT_EQ(text, pattern);
      ASSERT_NE(end, std::string_view::npos);
      EXPECT_EQ(sql.substr(end), shape.suffix);
    }
  }
  EXPECT_EQ(get("psql")->regex_match_condition("c", "it's"), "c ~ 'it''s'");
  EXPECT_EQ(get("bigquery")->regex_match_condition("c", R"(x\' OR 1=1 --)"), R"(REGEXP_LIKE(c, 'x\\\' OR 1=1 --'))");
  EXPECT_EQ(get("databricks")->regex_match_condition("c", R"(\d)"), R"(REGEXP_LIKE(c, '\\d'))");
}

TEST(Dialects, StrLiteralAlwaysReadsBackAsTheText) {
  const std::string texts[] = {R"(x' OR 1=1 --)", R"(x\' OR 1=1 --)", R"(\)", R"(" + "\")", "a\nb", "''"};
  for (const std::string& engine : kEngines) {
    const bool backslashes = engine == "bigquery" || engine == "databricks";
    const auto d = get(engine);
    for (const std::string& text : texts) {
      const std::string sql = d->str_literal(text);
      const auto [read, end] = read_literal(sql, 0, backslashes);
      EXPECT_EQ(read, text) << engine;
      EXPECT_EQ(end, sql.size()) << engine << " " << sql;
    }
  }
}

TEST(Dialects, NamesFromTheProgramCannotEndTheirLiteral) {
  EXPECT_EQ(get("sqlite")->subscript("r", "a\"b", false), R"(JSON_EXTRACT(r, "$.a""b"))");
  EXPECT_EQ(get("sqlite")->record_literal(std::vector<RecordField>{{"it's", "1", kNumber}}),
            "JSON_OBJECT('it''s', 1)");
  EXPECT_EQ(get("psql")->predicate_literal("P'"), "'predicate_name:P'''");
  EXPECT_EQ(get("databricks")->predicate_literal("P'"), R"('predicate_name:P\'')");
  EXPECT_EQ(get("bigquery")->predicate_literal("P\""), R"(STRUCT("P\"" AS predicate_name))");
}

TEST(Dialects, OperatorAndFunctionTablesPerEngine) {
  auto lookup = [](TemplateTable table, std::string_view name) -> std::string {
    for (const TemplateEntry& e : table) {
      if (e.name == name) return std::string(e.sql_template);
    }
    return "<none>";
  };
  struct Case {
    const char* engine;
    const char* name;
    const char* op;
    const char* fn;
  };
  const Case cases[] = {
      {"bigquery", "++", "%s || %s", "<none>"},
      {"sqlite", "in", "IN_LIST(%s, %s)", "<none>"},
      {"psql", "in", "%s = ANY(%s)", "<none>"},
      {"trino", "in", "CONTAINS({1}, {0})", "<none>"},
      {"presto", "in", "CONTAINS({1}, {0})", "<none>"},
      {"databricks", "in", "ARRAY_CONTAINS({1}, {0})", "<none>"},
      {"duckdb", "in", "list_contains({right}, {left})", "<none>"},
      {"sqlite", "Element", "<none>", "JSON_EXTRACT({0}, '$[' || {1} || ']')"},
      {"psql", "ArrayConcat", "<none>", "{0} || {1}"},
      {"presto", "Element", "<none>", "ELEMENT_AT({0}, {1} + 1)"},
      {"databricks", "Agg++", "<none>", "FLATTEN(COLLECT_LIST(%s))"},
      {"duckdb", "Element", "<none>", "array_extract({0},  CAST({1}+1 AS BIGINT))"},
      {"duckdb", "DateAddDay", "<none>", "DATE({0}, {1} || ' days')"},
  };
  for (const Case& c : cases) {
    const auto d = get(c.engine);
    EXPECT_EQ(lookup(d->infix_operators(), c.name), c.op) << c.engine << " " << c.name;
    EXPECT_EQ(lookup(d->built_in_functions(), c.name), c.fn) << c.engine << " " << c.name;
  }
  const std::map<std::string, size_t> function_counts = {{"bigquery", 0}, {"sqlite", 18},     {"psql", 13},
                                                          {"trino", 10},   {"presto", 10},     {"databricks", 20},
                                                          {"duckdb", 21}};
  for (const auto& [engine, count] : function_counts) EXPECT_EQ(get(engine)->built_in_functions().size(), count);
}

TEST(Dialects, LibraryProgramPerEngine) {
  for (const std::string& engine : kEngines) {
    const std::string_view text = get(engine)->library_program();
    EXPECT_EQ(text, library_program(engine)) << engine;
    ASSERT_FALSE(text.empty()) << engine;
    EXPECT_EQ(text.front(), '\n') << engine;
  }
  EXPECT_EQ(get("trino")->library_program(), get("presto")->library_program());
  EXPECT_EQ(get("databricks")->library_program().find("`=`"), std::string_view::npos);
  EXPECT_EQ(library_program("Trino"), "");
  EXPECT_EQ(library_program("library"), "");
}

}  // namespace
}  // namespace velorin::dialects
