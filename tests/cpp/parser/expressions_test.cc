// The expression parser: literals, variables, records, calls, operators,
// subscripts, if-then-else, combine forms, their errors, and the limits on
// deep and long input.
#include <gtest/gtest.h>

#include <random>

#include "tree_shape.h"
#include "velorin/parser/chain.h"
#include "velorin/parser/nesting.h"
#include "velorin/parser/walk_index.h"

namespace velorin::parser {
namespace {

using testing::compact;
using testing::error_of;
using testing::repeat;
using testing::run_with_stack;
using testing::shape;
using testing::span_of;

Json expr(std::string_view text) { return parse_expression(span_of(text)); }
std::string shape_of(std::string_view text) { return shape(expr(text)); }
std::string expression_error(std::string_view text) {
  return error_of([](const SpanString& s) { parse_expression(s); }, text);
}

class FunMode {
 public:
  explicit FunMode(bool on) { fun_mode() = on; }
  ~FunMode() { fun_mode() = false; }
};

// Switches the chain loops and the walk index off (plain recursion over
// re-walked text) for as long as it lives.
class PlainParsing {
 public:
  PlainParsing() : threshold_(walk_index_threshold()) {
    chain_loops_enabled() = false;
    walk_index_threshold() = size_t{1} << 40;
  }
  ~PlainParsing() {
    chain_loops_enabled() = true;
    walk_index_threshold() = threshold_;
  }

 private:
  size_t threshold_;
};

TEST(ExpressionLiterals, RenderExactly) {
  struct Case {
    std::string_view text, json;
  };
  const Case cases[] = {
      {"-5", R"({"literal":{"the_number":{"number":"-5"}},"expression_heritage":"-5"})"},
      {"5u", R"({"literal":{"the_number":{"number":"5"}},"expression_heritage":"5u"})"},
      {"∞", R"({"literal":{"the_number":{"number":"-1"}},"expression_heritage":"∞"})"},
      {"1e+5", R"({"literal":{"the_number":{"number":"1e+5"}},"expression_heritage":"1e+5"})"},
      {".5", R"({"literal":{"the_number":{"number":".5"}},"expression_heritage":".5"})"},
      {"NaN", R"({"literal":{"the_number":{"number":"NaN"}},"expression_heritage":"NaN"})"},
      {R"("a\tb")", R"({"literal":{"the_string":{"the_string":"a\\tb"}},"expression_heritage":"\"a\\tb\""})"},
      {R"('a\tb')", R"({"literal":{"the_string":{"the_string":"a\tb"}},"expression_heritage":"'a\\tb'"})"},
      {R"("""a"b""")", R"({"literal":{"the_string":{"the_string":"a\"b"}},"expression_heritage":"\"\"\"a\"b\"\"\""})"},
      {"true", R"({"literal":{"the_bool":{"the_bool":"true"}},"expression_heritage":"true"})"},
      {"null", R"({"literal":{"the_null":{"the_null":"null"}},"expression_heritage":"null"})"},
      {"MyPred", R"({"literal":{"the_predicate":{"predicate_name":"MyPred"}},"expression_heritage":"MyPred"})"},
      {"++?", R"({"literal":{"the_predicate":{"predicate_name":"++?"}},"expression_heritage":"++?"})"},
      {"xcount", R"({"variable":{"var_name":"xcount"},"expression_heritage":"xcount"})"},
      {"[]", R"({"literal":{"the_list":{"element":[]}},"expression_heritage":"[]"})"},
      {"{}", R"({"record":{"field_value":[]},"expression_heritage":"{}"})"},
      {"[1, [2]]",
       R"({"literal":{"the_list":{"element":[{"literal":{"the_number":{"number":"1"}},"expression_heritage":"1"},)"
       R"({"literal":{"the_list":{"element":[{"literal":{"the_number":{"number":"2"}},"expression_heritage":"2"}]}},)"
       R"("expression_heritage":"[2]"}]}},"expression_heritage":"[1, [2]]"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact(expr(c.text)), c.json) << c.text;
}

TEST(ExpressionLiterals, SingleQuotedEscapes) {
  struct Case {
    std::string_view text, value;
  };
  const Case cases[] = {
      {R"('\x41\u00e9\U0001F600')", "A\xC3\xA9\xF0\x9F\x98\x80"},
      {R"('it\'s \"q\" \\ \n')", "it's \"q\" \\ \n"},
      {R"('\ud800x')", "x"},          // a surrogate produces nothing
      {R"('\U00110000x')", "x"},      // beyond Unicode
      {R"('\xZZ\u12')", "ZZ12"},      // bad hex: backslash and letter dropped
      {R"('\q')", "q"},               // any other character stands for itself
      {R"('ab\')", "ab\\"},           // a final backslash stays
      {R"('\xe9')", "\xEF\xBF\xBD"},  // a lone byte is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(shape_of(c.text), testing::cat("'", c.value, "'")) << c.text;
}

TEST(ExpressionLiterals, NotQuiteLiterals) {
  // Each of these is no literal, so a later trial decides.
  EXPECT_EQ(shape_of("u"), "u");  // "u" minus its "u" is no number
  EXPECT_EQ(shape_of("\"a\" + \"b\""), "(+ left:'a' right:'b')");
  EXPECT_EQ(shape_of("'a' + 'b'"), "(+ left:'a' right:'b')");
  EXPECT_EQ(shape_of("[1] + [2]"), "(+ left:[1] right:[2])");
  EXPECT_EQ(expression_error("1_000"), "Could not parse expression of a value. @ 1_000");
  EXPECT_EQ(expression_error("myVar"), "Could not parse expression of a value. @ myVar");
}

TEST(ExpressionOperators, PrecedenceAndAssociation) {
  struct Case {
    std::string_view text, shape;
  };
  const Case cases[] = {
      {"-x", "(- x)"},
      {"!x", "(! x)"},
      {"-(a, b)", "(- a b)"},
      {"a - b + c", "(+ left:(- left:a right:b) right:c)"},
      {"a + b - c", "(+ left:a right:(- left:b right:c))"},
      {"a - b - c", "(- left:(- left:a right:b) right:c)"},
      {"a || b && c", "(|| left:a right:(&& left:b right:c))"},
      {"a * b + c * d", "(+ left:(* left:a right:b) right:(* left:c right:d))"},
      {"(a + b) * c", "(* left:(+ left:a right:b) right:c)"},
      {"a ^ b ^ c", "(^ left:(^ left:a right:b) right:c)"},
      {"x is not null", "(is not left:x right:null)"},
      {"x is null", "(is left:x right:null)"},
      {"x in [1]", "(in left:x right:[1])"},
      {"a ++ b + c", "(++ left:a right:(+ left:b right:c))"},
      {"a -> b", "(-> left:a right:b)"},
      {"1e+5 + 2", "(+ left:1e+5 right:2)"},
      {"a == b", "(== left:a right:b)"},
      {"a != b", "(!= left:a right:b)"},
      // Operator characters may belong to call names: this is one call.
      {"x+f(y)", "(x+f y)"},
      {"a+b+f(x)+c", "(+ left:(a+b+f x) right:c)"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape_of(c.text), c.shape) << c.text;
}

TEST(ExpressionOperators, TwoOperandCallsRenderNamedFields) {
  EXPECT_EQ(
      compact(expr("a-1")),
      R"({"call":{"predicate_name":"-","record":{"field_value":[)"
      R"({"field":"left","value":{"expression":{"variable":{"var_name":"a"},"expression_heritage":"a"}}},)"
      R"({"field":"right","value":{"expression":{"literal":{"the_number":{"number":"1"}},"expression_heritage":"1"}}}]}},)"
      R"("expression_heritage":"a-1"})");
}

TEST(ExpressionOperators, TildeIsNoExpressionOperator) {
  // Expressions skip "~"; what is left is a negation that does not start the text.
  EXPECT_EQ(expression_error("x ~ y"), "Negation \"~\" is a unary operator. @ x ~ y");
}

TEST(ExpressionOperators, FunctionModeOperators) {
  {
    FunMode on(true);
    EXPECT_EQ(shape_of("a --- b"), "(--- left:a right:b)");
    EXPECT_EQ(shape_of("a -+- b -+- c"), "(-+- left:(-+- left:a right:b) right:c)");
    EXPECT_EQ(shape_of("a*b(x)"), "(a*b x)");  // "*" is a name character in function mode
  }
  EXPECT_EQ(shape_of("a*b(x)"), "(* left:a right:(b x))");
  EXPECT_EQ(expression_error("a --- b"), "Could not parse expression of a value. @ ");
}

TEST(ExpressionCalls, NamesAndFields) {
  struct Case {
    std::string_view text, shape;
  };
  const Case cases[] = {
      {"P(1, 2, a: 3, b:)", "(P 1 2 a:3 b:b)"},
      {"P(a: 1, ..r)", "(P a:1 *:r except a)"},
      {"P(1, ..r)", "(P 1 *:r except 0)"},
      {"P(..r)", "(P *:r)"},
      {"`=`(a, b)", "(= a b)"},
      {"`~`(a)", "(~ a)"},
      {"`my name`(a)", "(`my name` a)"},
      {"->(x)", "(-> x)"},
      {"@Ground(P)", "(@Ground pred:P)"},
      {"${x}(1)", "(${x} 1)"},
      {"f()", "(f)"},
      {"F(a, (b + c))", "(F a (+ left:b right:c))"},
      {"f(g(h(x)))", "(f (g (h x)))"},
      {"{a: 1, b: {c: 2}}", "{ a:1 b:{ c:2 } }"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape_of(c.text), c.shape) << c.text;
}

TEST(ExpressionCalls, AggregationOnlyWhereAllowed) {
  std::optional<Json> head = parse_call(span_of("P(s? Sum= x, n? += 1)"), /*aggregation_allowed=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(testing::shape_of_call(*head), "(P s:(Sum= x) n:(+= 1))");
  const Json& agg = head->at("record").at("field_value").as_array()[0].at("value").at("aggregation");
  EXPECT_EQ(agg.at("expression_heritage").as_str(), "Sum= x");
  EXPECT_FALSE(parse_call(span_of("P + Q"), true));
  EXPECT_FALSE(parse_call(span_of("f(x)[1]"), true));
}

TEST(ExpressionErrors, MessagesAndLocations) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"x_count",
       "Variables starting with x_ are reserved to be Bralix compiler internal. Please use a different "
       "name. @ x_count"},
      {"{a: 1, ..r}", "Field ..<rest_of> in record literals is not currently supported. @ ..r"},
      {"P(a: 1, ..r, b: 2)", "Field ..<rest_of> must go last. @ b: 2"},
      {"P(1, b: 2, 3)", "Positional argument can not go after non-positional arguments. @ 3"},
      {"P(X:)", "Record fields may not start with capital letter. @ X:"},
      {"P(`a`:)", "Backticks in variable names are disallowed. @ `a`:"},
      {"P(s? Sum= x)", "Aggregation of fields is only allowed in the head of a rule. @ s? Sum= x"},
      {"P(a :- b)", "Unexpected :- in record internals. @ a :- b"},
      {"P(a: b: c)", "String should have been split by : in 1 or 2 pieces. @ a: b: c"},
      {"a[i: 1]", "Array subscription must only have positional arguments. @ a[i: 1]"},
      {"a.B", "Subscript must be lowercase. @ a.B"},
      {"if a then b", "I expected string to be split by else in two. @  a then b"},
      {"combine Sum x", "I expected string to be split by = in two. @ Sum x"},
      {"a)(b", "Parenthesis matches nothing. @ )"},
      {"", "Could not parse expression of a value. @ "},
      {"f(x)[1]", "Could not parse expression of a value. @ f(x)[1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(expression_error(c.text), c.error) << c.text;
  EXPECT_EQ(error_of([](const SpanString& s) { parse_call(s, true); }, "P(? Sum= x)"),
            "Aggregated fields have to be named. @ ? Sum= x");
}

TEST(ExpressionForms, SubscriptsArraysAndIf) {
  struct Case {
    std::string_view text, shape;
  };
  const Case cases[] = {
      {"r.a.b", "(. (. r a) b)"},
      {"f(x).a", "(. (f x) a)"},
      {"1.5.x", "(. 1.5 x)"},
      {"{a: {b: 1}}.a.b", "(. (. { a:{ b:1 } } a) b)"},
      {"a[1, 2]", "(Element (Element a 1) 2)"},
      {"a.b[i]", "(Element (. a b) i)"},
      {"if a then 1 else if b then 2 else 3", "(if a then 1 b then 2 else 3)"},
      {"if x > 0 then (if y then 1 else 2) else 3", "(if (> left:x right:0) then (if y then 1 else 2) else 3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape_of(c.text), c.shape) << c.text;
}

TEST(ExpressionForms, CombineFormsBuildTheSameRule) {
  Json ultra = expr("Sum{x :- P(x), x > 1}");
  Json keyword = expr("combine Sum= x :- P(x), x > 1");
  EXPECT_EQ(shape(ultra), "{Sum x :- (P x) (> left:x right:1)}");
  EXPECT_EQ(shape(keyword), shape(ultra));
  EXPECT_EQ(ultra.at("combine").at("full_text").as_str(), "Sum{x :- P(x), x > 1}");
  EXPECT_FALSE(ultra.at("combine").has("distinct_denoted"));
  EXPECT_FALSE(expr("Max{y}").at("combine").has("body"));
  EXPECT_EQ(shape(expr("P(x) => Q(x)")).substr(0, 8), "(IsNull ");
}

// The loops for long chains and the walk index must give exactly the tree of
// plain recursion over re-walked text. Random expressions over a vocabulary
// that hits the corner cases are parsed both ways.
TEST(ExpressionChains, LoopsMatchPlainRecursion) {
  const std::vector<std::string> atoms = {"a",
                                          "x1",
                                          "1",
                                          "-3",
                                          "1e+5",
                                          "1e",
                                          "1.5",
                                          "'s'",
                                          "\"t\"",
                                          "[1, 2]",
                                          "{a: 1}",
                                          "f(x)",
                                          "F(a+b)",
                                          "Sum{x :- P(x)}",
                                          "(a + b)",
                                          "true",
                                          "nil",
                                          "++?",
                                          "A",
                                          "`q`",
                                          "->(x)",
                                          "inf",
                                          "5u",
                                          "a.b",
                                          "f(x).c",
                                          "combine Sum= x",
                                          "if a then b else c",
                                          "!x",
                                          "-y",
                                          "~P(x)",
                                          "x => y",
                                          "",
                                          " ",
                                          "u",
                                          "x_1",
                                          "(",
                                          ")",
                                          "5.",
                                          ".5",
                                          "-",
                                          "!",
                                          "{b}(y)",
                                          "`a b`",
                                          "\"a+b\"",
                                          "((a))",
                                          "(a)(b)",
                                          "a[1]",
                                          "g(1).d.e"};
  const std::vector<std::string> joins = {
      " + ", "+",  " - ", "-",   "--", " in ", " is ", " is not ", "==",  "=", "<=", "!~", "~", ".", "..",    "=>",
      "||",  "&&", "->",  "---", "*",  "^",    "!",    "++",       "++?", " ", ",",  "|",  ":", "?", "  +  ", "- "};
  auto run = [](const std::string& text, bool proposition) {
    try {
      return compact(proposition ? parse_proposition(span_of(text)) : parse_expression(span_of(text)));
    } catch (const ParsingException& e) {
      return testing::cat(e.message, "@", std::to_string(e.location.start()), ":", std::to_string(e.location.end()));
    }
  };
  std::mt19937 rng(20240611);
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string& main_join = joins[rng() % joins.size()];
    std::string text;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 10); k < n; ++k) {
      if (k) text += (rng() % 4 == 0) ? joins[rng() % joins.size()] : main_join;
      text += atoms[rng() % atoms.size()];
    }
    for (int mode = 0; mode < 4; ++mode) {
      FunMode fun(mode & 1);
      const bool proposition = mode & 2;
      const size_t threshold = walk_index_threshold();
      walk_index_threshold() = 0;  // index even the shortest texts
      std::string fast = run(text, proposition);
      walk_index_threshold() = threshold;
      std::string plain;
      {
        PlainParsing plain_parsing;
        plain = run(text, proposition);
      }
      ASSERT_EQ(fast, plain) << "text: " << text << " fun mode: " << (mode & 1) << " proposition: " << proposition;
      parsed += fast.front() == '{';
    }
  }
  EXPECT_GT(parsed, 2000);  // the comparison covered many successful parses, not only errors
}

TEST(ExpressionChains, LongChainsParseWithoutRecursion) {
  // Recursing once per link would take several megabytes of stack for 5,000
  // links; on half a megabyte only the loop survives.
  const size_t links = 5000;
  std::string text = testing::cat("a", repeat("-a", links));
  run_with_stack(size_t{512} << 10, [&] {
    Json tree = expr(text);
    size_t depth = 0;
    for (const Json* node = &tree; node->has("call"); ++depth) {
      const Json& call = node->at("call");
      ASSERT_EQ(call.at("predicate_name").as_str(), "-");
      node = &call.at("record").at("field_value").as_array()[0].at("value").at("expression");
    }
    EXPECT_EQ(depth, links);
    // The left operand of the outermost link carries its own text.
    const Json& left = tree.at("call").at("record").at("field_value").as_array()[0].at("value").at("expression");
    EXPECT_EQ(left.at("expression_heritage").as_str(), std::string_view(text).substr(0, text.size() - 2));
    EXPECT_TRUE(expr(testing::cat("r", repeat(".a", links))).has("subscript"));
  });
  EXPECT_EQ(shape_of(testing::cat("r", repeat(".a", 3))), "(. (. (. r a) a) a)");
}

TEST(ExpressionChains, TreeTextIsBounded) {
  // Every link carries its prefix of the text, so the tree grows with the
  // square of the chain; past the budget the parse fails instead.
  EXPECT_EQ(expression_error(testing::cat("a", repeat(" + a", 100000))).substr(0, 24), "Expression is too long. ");
}

TEST(ExpressionNesting, DeepButBoundedNestingParses) {
  run_with_stack(size_t{64} << 20, [] {
    // kMaxNesting activations: 2,999 nested calls around one variable.
    std::string calls = repeat("f(", kMaxNesting - 1) + "x" + repeat(")", kMaxNesting - 1);
    EXPECT_TRUE(expr(calls).has("call"));
    std::string one_more = "f(" + calls + ")";
    EXPECT_EQ(expression_error(one_more).substr(0, 35), "Expression is nested too deeply. @ ");
    EXPECT_TRUE(expr(repeat("[", 2000) + "1" + repeat("]", 2000)).has("literal"));
    EXPECT_TRUE(expr(repeat("a + (", 2000) + "x" + repeat(")", 2000)).has("call"));
    EXPECT_TRUE(expr(repeat("Sum{x :- P(", 1000) + "x" + repeat(")}", 1000)).has("combine"));
  });
}

TEST(ExpressionNesting, AbsurdNestingFailsAtOnce) {
  // Rejected by one walk before any recogniser runs, at the first character
  // past the bound.
  for (std::string_view open : {"(", "f(", "[", "{a: "}) {
    std::string text = repeat(open, 100000) + "x" + repeat(open == "[" ? "]" : open == "{a: " ? "}" : ")", 100000);
    std::string error = expression_error(text);
    EXPECT_EQ(error.substr(0, 35), "Expression is nested too deeply. @ ") << open;
  }
}

}  // namespace
}  // namespace velorin::parser
