// Short cuts for the commonest texts. Named fields: a field of a plain name
// and a colon is cut without the general split, and must give what the
// general split gives (a blank before the colon sends the same field through
// the general split). Names: a lower-case name is built as a variable at
// once, unless an earlier trial claims it.
#include <gtest/gtest.h>

#include "tree_shape.h"
#include "velorin/parser/expression.h"

namespace velorin::parser {
namespace {

std::string call_outcome(const std::string& text) {
  try {
    std::optional<Json> call = parse_call(testing::span_of(text), /*aggregation_allowed=*/true);
    return call ? testing::compact(*call) : "no call";
  } catch (const ParsingException& e) {
    return "error: " + e.message;
  }
}

TEST(ParserFields, PlainNameCutMatchesGeneralSplit) {
  const std::string_view fields[] = {
      "a:",         "a: b",          "a:b",        "a_1: x + 1",   "A:",          "A: 1",       "`a`:",
      "a: \"x:y\"", "a: {b: 1}",     "a: (b)",     "x_1:",         "a: b: c",     "a: [1, 2]",  "1: a",
      "a: b? c",    "s? Sum= a",     "a: ((b))",    "a: f(b: 1)",   "a: b, c: d",  "a:, b",      "a: x_y",
  };
  for (std::string_view field : fields) {
    const size_t colon = std::min(field.find(':'), field.size());
    const std::string general = std::string(field.substr(0, colon)) + " " + std::string(field.substr(colon));
    SCOPED_TRACE(std::string(field) + " | " + general);
    const std::string direct = call_outcome("F(" + std::string(field) + ")");
    EXPECT_EQ(direct, call_outcome("F(" + general + ")"));
    EXPECT_NE(direct, "no call");
  }
}

TEST(ParserFields, FlatFieldListsSplitAsTheWalkSplitsThem) {
  // A field list of plain characters is split by its commas directly; with a
  // quoted field added at its end it goes through the walk index, and must
  // give the same fields before that one, or the same error.
  const std::string_view lists[] = {"a",          "a, b",        "a:, b: 1",     " a , b ",  "a,,b",
                                    "a :- b",     "x + 1, y * 2", "a: b - c",     "1, 2, 3",  "s? += x, t: 1",
                                    "a: b, 1",    "a: b.c",       "a? Max= b",    "a:-b, c",  "a: b :- c"};
  for (std::string_view list : lists) {
    SCOPED_TRACE(std::string(list));
    const std::string flat = call_outcome("F(" + std::string(list) + ")");
    std::string walked;
    try {
      std::optional<Json> call = parse_call(testing::span_of("F(" + std::string(list) + ", z: \"s\")"), true);
      ASSERT_TRUE(call.has_value());
      JsonArray& fields = call->at("record").at("field_value").as_array_mut();
      ASSERT_EQ(fields.back().at("field").as_str(), "z");
      fields.pop_back();
      walked = testing::compact(*call);
    } catch (const ParsingException& e) {
      walked = "error: " + e.message;
    }
    EXPECT_EQ(flat, walked);
  }
}

TEST(ParserFields, NameLikeWordsKeepTheirTrials) {
  struct Case {
    std::string_view text, kind;
  };
  const Case cases[] = {
      {"a", "variable"},           {"_", "variable"},          {"a_1", "variable"},        {"u", "variable"},
      {"e1", "variable"},          {"in", "variable"},         {"inf", "the_number"},      {"infu", "the_number"},
      {"nan", "the_number"},       {"infinity", "the_number"}, {"true", "the_bool"},       {"false", "the_bool"},
      {"null", "the_null"},        {"nil", "the_predicate"},   {"x_1", "error"},           {"A", "the_predicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::string kind = "error";
    try {
      Json node = parse_expression(testing::span_of(c.text));
      EXPECT_EQ(node.at("expression_heritage").as_str(), c.text);
      const Json* literal = node.get("literal");
      kind = literal != nullptr ? literal->as_object().entries().front().first : node.as_object().entries().back().first;
      if (kind == "variable") {
        EXPECT_EQ(node.at("variable").at("var_name").as_str(), c.text);
      }
    } catch (const ParsingException&) {
    }
    EXPECT_EQ(kind, c.kind);
  }
}

}  // namespace
}  // namespace velorin::parser
