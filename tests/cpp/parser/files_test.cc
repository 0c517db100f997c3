// The file parser end to end: statements, rule heads and their denotations,
// the shorthand statements, the function-mode switch and module naming.
#include <gtest/gtest.h>

#include <thread>

#include "velorin/parser/expression.h"
#include "velorin/parser/parse.h"

namespace velorin::parser {
namespace {

Json parse(const std::string& source, std::optional<std::string> file_name = std::nullopt) {
  return parse_file(source, file_name, {});
}

const JsonArray& rules_of(const Json& program) { return program.at("rule").as_array(); }

std::string head_name(const Json& rule) { return std::string(rule.at("head").at("predicate_name").as_str()); }

std::vector<std::string> head_names(const Json& program) {
  std::vector<std::string> names;
  for (const Json& r : rules_of(program)) names.push_back(head_name(r));
  return names;
}

const JsonArray& fields_of(const Json& rule) { return rule.at("head").at("record").at("field_value").as_array(); }

const Json& field_expression(const Json& field) { return field.at("value").at("expression"); }

std::string number_of(const Json& expression) {
  return std::string(expression.at("literal").at("the_number").at("number").as_str());
}

std::string predicate_literal_of(const Json& expression) {
  return std::string(expression.at("literal").at("the_predicate").at("predicate_name").as_str());
}

std::vector<std::string> conjunct_names(const Json& rule) {
  std::vector<std::string> names;
  for (const Json& c : rule.at("body").at("conjunction").at("conjunct").as_array())
    names.emplace_back(c.at("predicate").at("predicate_name").as_str());
  return names;
}

TEST(ParseFile, ProgramNodeAndStatements) {
  Json program = parse("P(1);;  ;Q(2);\n# comment ; with semicolon\nR(3) /* ; */");
  EXPECT_EQ(head_names(program), (std::vector<std::string>{"P", "Q", "R"}));
  EXPECT_EQ(program.at("file_name"), Json("main"));
  EXPECT_EQ(program.at("predicates_prefix"), Json(""));
  EXPECT_EQ(program.at("imported_predicates"), Json::array());
  EXPECT_EQ(rules_of(program)[1].at("full_text"), Json("Q(2)"));
  EXPECT_EQ(rules_of(program)[2].at("full_text"), Json("R(3)"));
  EXPECT_FALSE(rules_of(program)[0].has("body"));
  EXPECT_EQ(parse("").at("rule"), Json::array());
}

TEST(ParseFile, RuleFlagsAndBodies) {
  Json program = parse(
      "P(x) distinct :- Q(x);"
      "C(x) couldbe cantbe :- Q(x);"
      "D(x) distinct shouldbe couldbe;"
      "S(x) shouldbe;"
      "V(x) = x + 1 :- Q(x)");
  const JsonArray& rules = rules_of(program);
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0].at("distinct_denoted"), Json(true));
  EXPECT_EQ(conjunct_names(rules[0]), std::vector<std::string>{"Q"});
  EXPECT_EQ(rules[1].at("couldbe_denoted"), Json(true));
  EXPECT_EQ(rules[1].at("cantbe_denoted"), Json(true));
  EXPECT_FALSE(rules[1].has("distinct_denoted"));
  EXPECT_EQ(rules[2].at("distinct_denoted"), Json(true));
  EXPECT_EQ(rules[2].at("shouldbe_denoted"), Json(true));
  EXPECT_EQ(rules[2].at("couldbe_denoted"), Json(true));
  EXPECT_FALSE(rules[2].has("cantbe_denoted"));
  EXPECT_EQ(rules[3].at("shouldbe_denoted"), Json(true));
  EXPECT_FALSE(rules[3].has("body"));
  const Json& value = fields_of(rules[4]).back();
  EXPECT_EQ(value.at("field"), Json("bralix_value"));
  EXPECT_EQ(field_expression(value).at("call").at("predicate_name"), Json("+"));
  EXPECT_FALSE(rules[4].has("distinct_denoted"));
}

TEST(ParseFile, AggregatedHeads) {
  Json program = parse("C(k) += 1 :- Q(k); S(k, t? Sum= x) distinct :- Q(k, x)");
  const JsonArray& rules = rules_of(program);
  ASSERT_EQ(rules.size(), 2u);
  // A head value with an operator aggregates, and so makes the rule distinct.
  EXPECT_EQ(rules[0].at("distinct_denoted"), Json(true));
  const Json& count = fields_of(rules[0]).back().at("value").at("aggregation");
  EXPECT_EQ(count.at("expression_heritage"), Json(" += 1"));
  EXPECT_FALSE(count.has("operator"));
  EXPECT_FALSE(count.has("argument"));
  const Json& agg_call = count.at("expression").at("call");
  EXPECT_EQ(agg_call.at("predicate_name"), Json("Agg+"));
  EXPECT_EQ(number_of(field_expression(agg_call.at("record").at("field_value").as_array()[0])), "1");

  const Json& sum = fields_of(rules[1])[1];
  EXPECT_EQ(sum.at("field"), Json("t"));
  EXPECT_EQ(sum.at("value").at("aggregation").at("expression").at("call").at("predicate_name"), Json("Sum"));
}

TEST(ParseFile, LimitAndOrderByBecomeAnnotations) {
  Json program = parse("P(x) limit 10 :- Q(x); R(x, y) order_by y, x limit 5 :- Q(x), Q(y)");
  EXPECT_EQ(head_names(program), (std::vector<std::string>{"@Limit", "P", "@OrderBy", "@Limit", "R"}));
  const JsonArray& rules = rules_of(program);

  const JsonArray& limit = fields_of(rules[0]);
  ASSERT_EQ(limit.size(), 2u);
  EXPECT_EQ(predicate_literal_of(field_expression(limit[0])), "P");
  EXPECT_EQ(limit[1].at("field"), Json(1));
  EXPECT_EQ(number_of(field_expression(limit[1])), "10");
  EXPECT_FALSE(rules[0].has("full_text"));

  const Json& denoted = rules[1].at("limit_denoted").at("field_value").as_array()[0];
  EXPECT_EQ(denoted.at("field"), Json(0));
  EXPECT_EQ(number_of(field_expression(denoted)), "10");

  const JsonArray& order = fields_of(rules[2]);
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(predicate_literal_of(field_expression(order[0])), "R");
  EXPECT_EQ(order[1].at("field"), Json(1));
  EXPECT_EQ(field_expression(order[1]).at("variable").at("var_name"), Json("y"));
  EXPECT_EQ(order[2].at("field"), Json(2));
  EXPECT_EQ(rules[4].at("orderby_denoted").at("field_value").as_array().size(), 2u);
}

TEST(ParseFile, FunctionDefinition) {
  Json program = parse("F(x) --> x + 1");
  EXPECT_EQ(head_names(program), (std::vector<std::string>{"@CompileAsUdf", "F"}));
  const JsonArray& rules = rules_of(program);
  EXPECT_EQ(rules[0].at("full_text"), Json("@CompileAsUdf(F)"));
  EXPECT_EQ(predicate_literal_of(field_expression(fields_of(rules[0])[0])), "F");
  EXPECT_EQ(rules[1].at("full_text"), Json("F(x) = x + 1"));
  EXPECT_EQ(fields_of(rules[1]).back().at("field"), Json("bralix_value"));
}

TEST(ParseFile, FunctorCall) {
  Json program = parse("G := F(a: 1)");
  ASSERT_EQ(rules_of(program).size(), 1u);
  const Json& rule = rules_of(program)[0];
  EXPECT_EQ(head_name(rule), "@Make");
  EXPECT_EQ(rule.at("full_text"), Json("G := F(a: 1)"));
  const JsonArray& fields = fields_of(rule);
  ASSERT_EQ(fields.size(), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(fields[i].at("field"), Json(i));
  EXPECT_EQ(field_expression(fields[0]),
            Json(obj({{"literal", obj({{"the_predicate", obj({{"predicate_name", "G"}})}})}})));
  EXPECT_EQ(predicate_literal_of(field_expression(fields[1])), "F");
  const Json& args = field_expression(fields[2]).at("record").at("field_value").as_array()[0];
  EXPECT_EQ(args.at("field"), Json("a"));
  EXPECT_EQ(number_of(field_expression(args)), "1");
}

TEST(ParseFile, RewritesRun) {
  Json program = parse("P(x) distinct :- A(x) | B(x); Q(x) :- (A(x) | B(x)), (C(x) | D(x))");
  EXPECT_EQ(head_names(program),
            (std::vector<std::string>{"P_MultBodyAggAux", "P_MultBodyAggAux", "Q", "Q", "Q", "Q", "P"}));
  const JsonArray& rules = rules_of(program);
  EXPECT_EQ(conjunct_names(rules[0]), std::vector<std::string>{"A"});
  EXPECT_EQ(conjunct_names(rules[1]), std::vector<std::string>{"B"});
  EXPECT_EQ(conjunct_names(rules[3]), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(conjunct_names(rules[6]), std::vector<std::string>{"P_MultBodyAggAux"});
  EXPECT_EQ(rules[6].at("distinct_denoted"), Json(true));
  EXPECT_EQ(rules[6].at("full_text"), Json("P(x) distinct :- A(x) | B(x)"));
}

struct ErrorCase {
  std::string source;
  std::string message;
  std::string location;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    try {
      parse(c.source);
      ADD_FAILURE() << "no error for: " << c.source;
    } catch (const ParsingException& e) {
      EXPECT_EQ(e.message, c.message) << c.source;
      EXPECT_EQ(e.location.to_string(), c.location) << c.source;
    }
  }
}

TEST(ParseFile, StatementErrors) {
  expect_errors({
      {"P(x) :- A(x) :- B(x)", "Too many :- in a rule. Did you forget semicolon?", "P(x) :- A(x) :- B(x)"},
      {"P(x) distinct distinct", "Can not parse rule head. Something is wrong with distinct.",
       "P(x) distinct distinct"},
      {"P(x) distinct Q", "Can not parse rule head. Something is wrong with distinct.", "P(x) distinct Q"},
      {"P(x) couldbe Q", "Too many denotations or incorrect place.", "P(x) couldbe Q"},
      {"P(x) couldbe couldbe", "Too many denotations.", "P(x) couldbe couldbe"},
      {"P(x) limit (1), (2) :- Q(x)", "Can not parse denotations when extracting.", "P(x) limit (1), (2) "},
      {"P :- Q(1)", "Found no call in rule head.", "P"},
      {"P(x) couldbe cantbe couldbe", "Too many denotations.", "P(x) couldbe cantbe couldbe"},
      {"P(x) couldbe distinct", "Too many denotations or incorrect place.", "P(x) couldbe distinct"},
      {"P x(1)", "Could not parse predicate call.", "P x(1)"},
      {"P(x) Q", "Unexpected text in the head of a rule.", " Q"},
      {"P(x) = 1 = 2", "Too many '=' in predicate value.", " = 1 = 2"},
      {"P(x? Sum= y) :- Q(y)", "Aggregation appears in a non-distinct predicate. Did you forget distinct?",
       "P(x? Sum= y)"},
      {"f x --> 1", "Left hand side of function definition must be a predicate call.", "f x "},
      {"g := F(a: 1)", "Incorrect syntax for functor call.", "g := F(a: 1)"},
      {"G := 5", "Incorrect syntax for functor call.", "G := 5"},
      {"P(1);\nQ(x))", "Parenthesis matches nothing.", ")"},
      {"P(\"a\nb\")", "End of line in string.", ""},
  });
}

TEST(ParseFile, ErrorsShowOnlyTheirStatement) {
  try {
    parse("P(1);\nQ(x) couldbe R;\nS(2)");
    FAIL();
  } catch (const ParsingException& e) {
    EXPECT_EQ(e.show_message(), "Parsing:\nQ(x) couldbe R\n\n[ Error ] Too many denotations or incorrect place.\n");
  }
}

TEST(ParseFile, FunctionModeFollowsTheMainFile) {
  const std::string phrase = "# Lumen pacis altum fluvius, cantamus dulcium rosae!\nP(1)";
  parse(phrase);
  EXPECT_TRUE(fun_mode());
  parse("P(1)");
  EXPECT_FALSE(fun_mode());  // reset by every parse
  parse(phrase, std::string("prog"));
  EXPECT_FALSE(fun_mode());  // only a file named "main" switches it on

  // One flag per thread.
  parse(phrase);
  bool other_thread = true;
  std::thread([&] { other_thread = fun_mode(); }).join();
  EXPECT_FALSE(other_thread);
  EXPECT_TRUE(fun_mode());
  parse("P(1)");
}

TEST(ParseFile, NonMainFileGetsPrefix) {
  Json program = parse("P(x) :- Q(x); Q(1); R := F(P); @OrderBy(P, \"x\")", std::string("prog"));
  EXPECT_EQ(program.at("file_name"), Json("prog"));
  EXPECT_EQ(program.at("predicates_prefix"), Json("Prog_"));
  EXPECT_EQ(head_names(program), (std::vector<std::string>{"Prog_P", "Prog_Q", "@Make", "@OrderBy"}));
  const JsonArray& rules = rules_of(program);
  EXPECT_EQ(conjunct_names(rules[0]), std::vector<std::string>{"Prog_Q"});
  // Names made by functor calls count as defined; names used only as
  // functors or arguments are renamed wherever the file defines them.
  EXPECT_EQ(predicate_literal_of(field_expression(fields_of(rules[2])[0])), "Prog_R");
  EXPECT_EQ(predicate_literal_of(field_expression(fields_of(rules[2])[1])), "F");
  EXPECT_EQ(predicate_literal_of(field_expression(fields_of(rules[3])[0])), "Prog_P");
}

}  // namespace
}  // namespace velorin::parser
