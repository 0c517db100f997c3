// Each engine library program parses into exactly its rules, in order.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velorin/compiler/dialects/dialect.h"
#include "velorin/parser/parse.h"

namespace velorin::dialects {
namespace {

using Names = std::vector<std::string>;

const Names kArrayAggregates = {"->", "=", "ArgMin", "ArgMax", "ArgMaxK", "ArgMinK", "Array"};

const std::map<std::string, Names> kExpectedHeads = {
    {"bigquery", kArrayAggregates},
    {"trino", kArrayAggregates},
    {"presto", kArrayAggregates},
    {"databricks", {"->", "ArgMin", "ArgMax", "ArgMaxK", "ArgMinK", "RMatch", "RExtract", "Array"}},
    {"psql",
     {"->", "=", "ArgMin", "ArgMax", "ArgMaxK", "ArgMinK", "Array", "RecordAsJson", "Fingerprint", "ReadFile", "Chr",
      "Num", "Str"}},
    {"sqlite",
     {"->", "=", "Arrow", "PrintToConsole", "ArgMin", "ArgMax", "ArgMinK", "ArgMaxK", "Array", "ReadFile", "ReadJson",
      "WriteFile", "Fingerprint", "Intelligence", "RunClingo", "RunClingoFile", "AssembleRecord", "DisassembleRecord",
      "Char"}},
    {"duckdb",
     {"->",
      "=",
      "Arrow",
      "PrintToConsole",
      "ArgMin",
      "ArgMax",
      "ArgMaxK",
      "ArgMinK",
      "Array",
      "RecordAsJson",
      "Fingerprint",
      "ReadFile",
      "Chr",
      "Ord",
      "Num",
      "Str",
      "Epoch",
      "TimeDiffSeconds",
      "ToTime",
      "NaturalHash",
      "UnsafeToUseUniqueNumber",
      "UniqueNumber",
      "MergeList",
      "ProverChoice",
      "Clingo",
      "CompileClingo",
      "RunClingo",
      "RunClingoFile",
      "RunClingoTemplate",
      "RunClingoFileTemplate",
      "RenderClingoArgs",
      "RenderClingoFact",
      "QuoteIt",
      "ClingoFact",
      "ExtractClingoCall",
      "JoinOrEmpty",
      "RenderClingoModel",
      "ISum"}},
};

// The parsed rules of an engine's library.
JsonArray library_rules(const std::string& engine) {
  const Json program = parser::parse_file(get(engine)->library_program(), std::nullopt, {});
  const JsonArray& rules = program.at("rule").as_array();
  return JsonArray(rules.begin(), rules.end());
}

TEST(LibraryPrograms, EachParsesIntoExactlyItsRulesInOrder) {
  for (const auto& [engine, expected] : kExpectedHeads) {
    SCOPED_TRACE(engine);
    Names heads;
    for (const Json& rule : library_rules(engine)) {
      heads.emplace_back(rule.at("head").at("predicate_name").as_str());
    }
    EXPECT_EQ(heads, expected);
  }
}

TEST(LibraryPrograms, ArgMaxUsesTheEngineFunctionOnDuckDbOnly) {
  auto argmax_text = [](const std::string& engine) {
    for (const Json& rule : library_rules(engine)) {
      if (rule.at("head").at("predicate_name").as_str() == "ArgMax") return std::string(rule.at("full_text").as_str());
    }
    return std::string();
  };
  EXPECT_NE(argmax_text("duckdb").find("\"argmax({a}, {v})\""), std::string::npos);
  EXPECT_NE(argmax_text("bigquery").find("order by  [{value}][offset(0)] desc limit 1"), std::string::npos);
}

}  // namespace
}  // namespace velorin::dialects
