// The proposition parser: disjunction, conjunction, implications, equations,
// membership, concise combines, comparisons and negation trees.
#include <gtest/gtest.h>

#include "tree_shape.h"
#include "velorin/parser/nesting.h"

namespace velorin::parser {
namespace {

using testing::compact;
using testing::error_of;
using testing::repeat;
using testing::run_with_stack;
using testing::shape;
using testing::span_of;

Json prop(std::string_view text) { return parse_proposition(span_of(text)); }
std::string shape_of(std::string_view text) { return shape(prop(text)); }
std::string proposition_error(std::string_view text) {
  return error_of([](const SpanString& s) { parse_proposition(s); }, text);
}

class FunMode {
 public:
  explicit FunMode(bool on) { fun_mode() = on; }
  ~FunMode() { fun_mode() = false; }
};

TEST(Propositions, Shapes) {
  struct Case {
    std::string_view text, shape;
  };
  const Case cases[] = {
      {"P(x)", "(P x)"},
      {"P(x) | Q(x), R(x)", "(or (P x) (and (Q x) (R x)))"},
      {"P(x), (Q(x) | R(x))", "(and (P x) (or (Q x) (R x)))"},
      {"x == y", "(== x y)"},
      {"x = y", "(= left:x right:y)"},
      {"x == y == z", "(== left:(== left:x right:y) right:z)"},
      {"x in [1, 2]", "(in x [1 2])"},
      {"x in a in b", "(in left:(in left:x right:a) right:b)"},
      {"c Max= v :- P(v)", "(== c {Max v :- (P v)})"},
      {"s Sum= x + 1 :- (P(x), Q(x))", "(== s {Sum (+ left:x right:1) :- (P x) (Q x)})"},
      // "," splits a body before anything else does.
      {"s Sum= x :- P(x), Q(x)", "(and (== s {Sum x :- (P x)}) (Q x))"},
      {"a <= b", "(<= left:a right:b)"},
      {"a != b", "(!= left:a right:b)"},
      {"a >= b", "(>= left:a right:b)"},
      {"x < 3 + y", "(< left:x right:(+ left:3 right:y))"},
      // Propositions try "&&" before "||"; expressions the other way round.
      {"a && b || c", "(&& left:a right:(|| left:b right:c))"},
      // Only expressions skip "~"; in a proposition it is an operator unless it
      // starts the text.
      {"x ~ y", "(~ left:x right:y)"},
      {"P(x) ~ Q(x)", "(~ left:(P x) right:(Q x))"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape_of(c.text), c.shape) << c.text;
}

TEST(Propositions, NegationTree) {
  EXPECT_EQ(
      compact(prop("~P(x)")),
      R"j({"predicate":{"predicate_name":"IsNull","record":{"field_value":[{"field":0,"value":{"expression":{"combine":{)j"
      R"j("head":{"predicate_name":"Combine","record":{"field_value":[{"field":"bralix_value","value":{"aggregation":{)j"
      R"j("argument":{"literal":{"the_number":{"number":"1"}}},"expression_heritage":"~P(x)","operator":"Min"}}}]}},)j"
      R"j("body":{"conjunction":{"conjunct":[{"predicate":{"predicate_name":"P","record":{"field_value":[{"field":0,)j"
      R"j("value":{"expression":{"variable":{"var_name":"x"},"expression_heritage":"x"}}}]}}}]}},)j"
      R"j("distinct_denoted":true,"full_text":"~P(x)"}}}}]}}})j");
  // The negated body is a conjunction of everything after "~".
  Json both = prop("~(P(x), Q(x))");
  const Json& body = both.at("predicate")
                         .at("record")
                         .at("field_value")
                         .as_array()[0]
                         .at("value")
                         .at("expression")
                         .at("combine")
                         .at("body");
  EXPECT_EQ(shape(body), "(and (P x) (Q x))");
}

TEST(Propositions, Implications) {
  // «A => B» is ~(A, ~B): the outer combine's body holds A's conjuncts and the
  // negation of B; each negation keeps its own text.
  Json implication = prop("(A(x), C(x)) => B(x)");
  EXPECT_EQ(shape(implication), "(IsNull {Min 1 :- (A x) (C x) (IsNull {Min 1 :- (B x)})})");
  const Json& outer = implication.at("predicate")
                          .at("record")
                          .at("field_value")
                          .as_array()[0]
                          .at("value")
                          .at("expression")
                          .at("combine");
  EXPECT_EQ(outer.at("full_text").as_str(), "(A(x), C(x)) => B(x)");
  const Json& inner = outer.at("body")
                          .at("conjunction")
                          .at("conjunct")
                          .as_array()[2]
                          .at("predicate")
                          .at("record")
                          .at("field_value")
                          .as_array()[0]
                          .at("value")
                          .at("expression")
                          .at("combine");
  EXPECT_EQ(inner.at("full_text").as_str(), "B(x)");
  // As an expression the same construction is a call of "IsNull".
  EXPECT_EQ(shape(parse_expression(span_of("A(x) => B(x)"))), "(IsNull {Min 1 :- (A x) (IsNull {Min 1 :- (B x)})})");
}

TEST(Propositions, EquivalenceOnlyInFunctionMode) {
  {
    FunMode on(true);
    EXPECT_EQ(shape_of("A(x) <=> B(x)"),
              "(and (IsNull {Min 1 :- (A x) (IsNull {Min 1 :- (B x)})}) "
              "(IsNull {Min 1 :- (B x) (IsNull {Min 1 :- (A x)})}))");
  }
  // Otherwise "=>" splits it and «A(x) <» is no proposition.
  EXPECT_EQ(proposition_error("A(x) <=> B(x)"), "Could not parse expression of a value. @ ");
}

TEST(Propositions, Errors) {
  struct Case {
    std::string_view text, error;
  };
  const Case cases[] = {
      {"if a then P(x) else Q(x)",
       "If-then-else clause is only supported as an expression, not as a proposition. @ if a then P(x) else Q(x)"},
      {"a", "Could not parse proposition. @ a"},
      {"P(x), ", "Could not parse proposition. @ "},
      {"c Max= :- P(v)", "Could not parse expression of a value. @ "},
  };
  for (const Case& c : cases) EXPECT_EQ(proposition_error(c.text), c.error) << c.text;
  EXPECT_EQ(error_of([](const SpanString& s) { parse_negation(s); }, "P(x) ~ Q(x)"),
            "Negation \"~\" is a unary operator. @ P(x) ~ Q(x)");
  EXPECT_FALSE(parse_negation(span_of("P(x)")));
}

TEST(Propositions, DeepAndLongInput) {
  run_with_stack(size_t{64} << 20, [] {
    EXPECT_EQ(prop(repeat("~(", 2000) + "P(x)" + repeat(")", 2000)).at("predicate").at("predicate_name").as_str(),
              "IsNull");
    EXPECT_TRUE(prop(repeat("P(x) | (", 2000) + "P(x)" + repeat(")", 2000)).has("disjunction"));
    EXPECT_EQ(proposition_error(repeat("~(", 100000) + "P(x)" + repeat(")", 100000)).substr(0, 35),
              "Expression is nested too deeply. @ ");
  });
  Json conjunction = prop("P(0)" + repeat(", P(1) | Q(x)", 10000));
  EXPECT_EQ(conjunction.at("disjunction").at("disjunct").as_array().size(), 10001u);
}

}  // namespace
}  // namespace velorin::parser
