// The checker's tree walks on hand-built trees: shapes the parser does not
// produce (disjunctions left in a body, integer variable names, missing
// keys), the dependency graph and Tarjan's components, and dependency chains
// far longer than any call stack could follow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree_builders.h"
#include "velorin/verifier/arity.h"
#include "velorin/verifier/dependency_graph.h"
#include "velorin/verifier/recursion.h"
#include "velorin/verifier/safety.h"
#include "velorin/verifier/stratification.h"
#include "velorin/verifier/vars.h"

namespace velorin::verifier {
namespace {

using namespace testing;
using Names = std::vector<std::string>;

// The set's own iteration order is kept, so the expected lists below must be written in ascending
// order.
Names names(const VarSet& set) { return Names(set.begin(), set.end()); }

// The result holds addresses of the array's elements. The array must outlive the list and must not
// be changed while the list is in use, so it is filled completely before this is called.
RuleList refs(const JsonArray& rules) {
  RuleList out;
  for (const Json& r : rules) out.push_back(&r);
  return out;
}

TEST(VarCollector, PositiveVarsBindOnlyThroughBindingConjuncts) {
  struct Case {
    const char* what;
    JsonArray body;
    Names expected;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"comparisons and negations bind nothing",
       {pred(">", {entry("left", var("a")), entry("right", num("1"))}), negation({pred("P", {entry("x", var("b"))})})},
       {}});
  // Sum(b) does bind b here because it is an argument of a predicate call. In the unification case
  // below, Count(v) leaves v out.
  cases.push_back({"a call binds all its variables, nested calls and aggregations included",
                   {pred("P", {entry("x", var("a")), entry("y", call_expr("Sum", {entry(0, var("b"))}))})},
                   {"a", "b"}});
  cases.push_back({"both sides of a unification, but not inside aggregating calls",
                   {unify(var("t"), call_expr("+", {entry("left", var("y")),
                                                    entry("right", call_expr("Count", {entry(0, var("v"))}))}))},
                   {"t", "y"}});
  cases.push_back({"an inclusion binds its element only",
                   {obj({{"inclusion", obj({{"element", var("e")}, {"list", var("l")}})}})},
                   {"e"}});
  // The branches bind {x, z}, {x, y} and {x, z}. Their intersection is {x}, so being bound in two
  // branches out of three is not enough for z.
  cases.push_back({"a disjunction binds what every branch binds",
                   {disjunction({conjunction({pred("P", {entry("x", var("x")), entry("z", var("z"))})}),
                                 conjunction({pred("Q", {entry("x", var("x")), entry("y", var("y"))})}),
                                 conjunction({pred("R", {entry("x", var("x")), entry("z", var("z"))})})})},
                   {"x"}});
  cases.push_back(
      {"the anonymous variable is never collected", {pred("P", {entry("x", var("_")), entry("y", var("y"))})}, {"y"}});
  cases.push_back({"integer variable names come out as decimal text",
                   {pred("P_MultBodyAggAux", {entry(0, var(0)), entry(1, var(12))})},
                   {"0", "12"}});
  // The reference is not const because the body is moved out of the case into the rule.
  for (Case& c : cases) {
    Json r = rule("Q", {}, std::move(c.body), "Q() :- ...");
    EXPECT_EQ(names(VarCollector::positive_vars(r)), c.expected) << c.what;
  }
}

TEST(VarCollector, NegatedAggregatedHeadAndFunctionInputVars) {
  // Q(x:, s:, c? Sum= w) :- P(x:), ~R(x:, y:), s == Sum(v), (~S(z:) | T()), Max(u) > 1;
  Json agg_field =
      obj({{"field", "c"},
           {"value", obj({{"aggregation", obj({{"expression", call_expr("Sum", {entry(0, var("w"))})}})}})}});
  Json r =
      rule("Q", {entry("x", var("x")), entry("s", var("s")), agg_field},
           {pred("P", {entry("x", var("x"))}), negation({pred("R", {entry("x", var("x")), entry("y", var("y"))})}),
            unify(var("s"), call_expr("Sum", {entry(0, var("v"))})),
            disjunction({conjunction({negation({pred("S", {entry("z", var("z"))})})}), conjunction({pred("T", {})})}),
            pred(">", {entry("left", call_expr("Max", {entry(0, var("u"))})), entry("right", num("1"))})},
           "Q(...) :- ...");
  // The field c holds an aggregation, so its variable w is left out as well.
  EXPECT_EQ(names(VarCollector::head_vars(r)), (Names{"s", "x"})) << "aggregated head fields are skipped";
  // This is a plain collection of occurrences: x is listed although P(x:) binds it too, and z is
  // found through the disjunction. Leaving out the positively bound names is a separate step, as
  // the unsafe negation case in the checker's tests reports y alone.
  EXPECT_EQ(names(VarCollector::negated_vars(r)), (Names{"x", "y", "z"}));
  // The walk looks at both sides of a comparison (u) and of a unification (v), but not at the
  // head, so w is missing.
  EXPECT_EQ(names(VarCollector::aggregation_vars(r)), (Names{"u", "v"}));
  EXPECT_EQ(names(VarCollector::function_input_vars(r)), Names{});

  // The value field marks the rule as a function, F(x) = y. The rule above has no such field, so
  // it has no inputs although its head has variables.
  Json f =
      rule("F", {entry(0, var("x")), entry("bralix_value", var("y"))}, {pred("P", {entry("z", var("z"))})}, "F(x) = y");
  EXPECT_EQ(names(VarCollector::function_input_vars(f)), Names{"x"});
  // The result variable y counts as a head variable but not as an input, so the body has to bind
  // it while x comes from the caller.
  EXPECT_EQ(names(VarCollector::head_vars(f)), (Names{"x", "y"}));

  Json fact = rule("P", {entry("a", num("1"))}, {}, "P(a: 1)");
  EXPECT_TRUE(VarCollector::positive_vars(fact).empty());
  EXPECT_TRUE(VarCollector::negated_vars(fact).empty());
}

TEST(VarCollector, AggregationVarsDoNotDescendIntoOtherExpressions) {
  // A Sum nested in an ordinary call is neither positive (aggregating calls
  // bind nothing, at any depth) nor looked at by the aggregation walk.
  Json r = rule("Q", {}, {unify(var("t"), call_expr("F", {entry(0, call_expr("Sum", {entry(0, var("v"))}))}))}, "");
  EXPECT_TRUE(VarCollector::aggregation_vars(r).empty());
  EXPECT_EQ(names(VarCollector::positive_vars(r)), Names{"t"});
}

TEST(VarCollector, ExpressionWalkCoversEveryExpressionKind) {
  Json implication =
      obj({{"implication", obj({{"if_then", arr({obj({{"condition", var("c")}, {"consequence", var("d")}})})},
                                {"otherwise", obj({{"record", record({entry("f", var("e"))})}})}})}});
  Json subscript = obj({{"subscript", obj({{"record", var("hidden")}, {"subscript", Json::object()}})}});
  Json list = obj({{"literal", obj({{"the_list", obj({{"element", arr({var("in_list")})}})}})}});
  VarSet out;
  VarCollector::collect_expr_vars(call_expr("F", {entry(0, implication), entry(1, subscript), entry(2, list)}), out);
  // The implication gives its condition, its consequence and the record in its otherwise branch.
  // The names inside the subscript and the list literal are not collected, and this result pins
  // that.
  EXPECT_EQ(names(out), (Names{"c", "d", "e"}));
}

TEST(Safety, DisjunctionInBodyAndMissingText) {
  // The tree is assembled by hand to leave out the rule text, for which the message then shows
  // <unknown>. The branches bind {x, y} and {x}, so y is the one left unbound.
  Json r =
      obj({{"head", call("Q", {entry("x", var("x")), entry("y", var("y"))})},
           {"body", conjunction({disjunction({conjunction({pred("P", {entry("x", var("x")), entry("y", var("y"))})}),
                                              conjunction({pred("R", {entry("x", var("x"))})})})})}});
  std::vector<SafetyError> errors = check_rule_safety(r);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message(), "Unbound variable 'y' in head of rule: <unknown>");
}

TEST(Safety, BrokenTreesAreInternalErrors) {
  // A variable name may be a string or an integer, as the collector cases show, but a boolean is
  // rejected.
  Json bad_name = rule("Q", {entry("x", var(true))}, {pred("P", {})}, "");
  try {
    check_rule_safety(bad_name);
    // FAIL records the failure and returns from the test without throwing an InternalError, so the
    // handler below cannot swallow it.
    FAIL() << "expected an internal error";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "expected string, got bool");
  }
}

TEST(Arity, UnknownColumnsInByteOrder) {
  // Capitalised fields cannot be written in program text, but byte order puts
  // them first: "B" before "a".
  JsonArray rules;
  rules.push_back(rule("P", {entry("c", num("1"))}, {}, ""));
  // P has the single column c, so a and B are unknown and c passes. Three named arguments against
  // one column do not raise a count mismatch.
  rules.push_back(rule("Q", {}, {pred("P", {entry("a", num("1")), entry("B", num("2")), entry("c", num("3"))})}, ""));
  std::vector<std::string> messages;
  for (const ArityError& e : check_arity(refs(rules))) messages.push_back(e.message());
  EXPECT_EQ(messages, (Names{"Unknown column 'B' for predicate 'P'", "Unknown column 'a' for predicate 'P'"}));
}

TEST(DependencyGraph, EdgesComponentsAndPopOrder) {
  // A(x:) :- B(x:);  B(x:) :- C(x:), ~A(x:), (D() | ~E());
  JsonArray rules;
  rules.push_back(rule("A", {}, {pred("B", {})}, ""));
  rules.push_back(rule("B", {},
                       {pred("C", {}), negation({pred("A", {}), negation({pred("F", {})})}),
                        disjunction({conjunction({pred("D", {})}), conjunction({negation({pred("E", {})})})})},
                       ""));
  DependencyAnalysis a = analyse_dependencies(refs(rules));
  // Edges follow the order of the conjuncts, and the flag marks a negated call. The negation
  // nested inside ~A shows up as an edge to IsNull, and F gets no edge at all.
  std::vector<DepEdge> expected = {{"A", "B", false},     {"B", "C", false}, {"B", "A", true},
                                   {"B", "IsNull", true}, {"B", "D", false}, {"B", "E", true}};
  EXPECT_EQ(a.edges, expected);
  std::vector<Names> components;
  for (const auto& c : a.components.list) {
    components.emplace_back();
    for (auto node : c) components.back().emplace_back(a.graph.name(node));
  }
  // Components are listed as they complete. From A the walk goes to B, whose other dependencies
  // finish one by one before the cycle closes; B was stacked after A and so is popped first.
  EXPECT_EQ(components, (std::vector<Names>{{"C"}, {"IsNull"}, {"D"}, {"E"}, {"B", "A"}}));
  // The negated edge from B to A lies within one component and is therefore a fault. The negated
  // edges to IsNull and E leave the component and are allowed.
  EXPECT_EQ(check_stratification(a), (Names{"B", "A"}));
}

TEST(DependencyGraph, HundredThousandPredicateChain) {
  // P0 :- P1, P1 :- P2, ...: a depth-first walk 100,000 predicates deep and
  // as many single-name components, none of them recursive.
  constexpr int n = 100000;
  auto name = [](int i) {
    std::string s = "P";
    s += std::to_string(i);
    return s;
  };
  JsonArray rules;
  rules.reserve(n);
  for (int i = 0; i + 1 < n; ++i) rules.push_back(rule(name(i), {}, {pred(name(i + 1), {})}, ""));
  rules.push_back(rule(name(n - 1), {}, {}, ""));
  RuleList list = refs(rules);

  DependencyAnalysis chain = analyse_dependencies(list);
  ASSERT_EQ(chain.components.list.size(), static_cast<size_t>(n));
  EXPECT_EQ(chain.graph.name(chain.components.list.front().front()), name(n - 1)) << "the deepest completes first";
  EXPECT_FALSE(check_stratification(chain).has_value());
  // A component of one name without an edge to itself is not recursive, so no annotation is asked
  // for.
  EXPECT_TRUE(check_recursion(list, chain).empty());
  EXPECT_TRUE(check_unbounded_recursion(list, list, chain).empty());
}

TEST(Recursion, ArgumentRepresentations) {
  // Variables compare by name, other arguments as whole nodes; field names
  // are ignored.
  Json head = call("P", {entry("a", var("x")), entry("b", num("1"))});
  struct Case {
    JsonArray args;
    bool identical;
  };
  std::vector<Case> cases;
  cases.push_back({{entry("c", var("x")), entry("d", num("1"))}, true});
  cases.push_back({{entry("a", var("x")), entry("b", num("2"))}, false});
  cases.push_back({{entry("a", var("x"))}, false});
  // A variable differs from a literal in the same position, even though the second argument
  // matches.
  cases.push_back({{entry("a", num("1")), entry("b", num("1"))}, false});
  for (Case& c : cases) {
    // The call sits in the second branch of a disjunction, so the search has to go into
    // disjunctions and past a first branch without a match.
    Json body = conjunction({disjunction({conjunction({pred("Q", {})}), conjunction({pred("P", std::move(c.args))})})});
    EXPECT_EQ(has_identical_self_call(body, "P", argument_reprs(head)), c.identical);
  }
}

}  // namespace
}  // namespace velorin::verifier
