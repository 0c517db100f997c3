// Variable elimination, leftover conditions, GROUP BY columns and the order
// of unnested lists.
#include <gtest/gtest.h>

#include "rules_fixtures.h"

namespace velorin::compiler {
namespace {

using testing::extract;
using testing::show;
using testing::show_list;
using testing::show_pairs;
using testing::show_select;

struct Finalized {
  std::string select;
  std::string constraints;
  std::string group_by;
};

Finalized finalize(std::string_view text) {
  auto e = extract(text);
  finalize_rule_structure(e->structure);
  EXPECT_TRUE(e->structure.unifications.empty()) << text;
  std::string group_by;
  for (const std::string& column : e->structure.group_by_columns) group_by += (group_by.empty() ? "" : ", ") + column;
  return {show_select(e->structure), show_list(e->structure.constraints), group_by};
}

TEST(EliminationTest, FinalizedRules) {
  struct Case {
    const char* rule;
    Finalized expected;
  };
  const Case cases[] = {
      // (x, x_0), (x_1, x): x becomes x_0, x_0 becomes x_1.
      {"Q(x) :- P(x);", {"col0: x_1", "", ""}},
      // (x_2, x_1) is left over and becomes a condition.
      {"Q(x) :- P(x), R(x);", {"col0: x_1", "(x_2 == x_1)", ""}},
      {"Q(x) :- P(x), x > 3;", {"col0: x_1", "(x_1 > 3)", ""}},
      {"Q(x, y) :- P(x), y == x + 1;", {"col0: x_2, col1: (x_2 + 1)", "", ""}},
      {"Q(1) :- 1 == 1;", {"col0: 1", "", ""}},
      {"Q(x) :- x in [1, 2];", {"col0: ValueOfUnnested(x_1)", "", ""}},
      // Records with the same fields are split field by field.
      {"Q(x, y) :- {a: x, b: y} == {a: 1, b: 2};", {"col0: 1, col1: 2", "", ""}},
      {"Q(x, y) :- {a: {c: x}, b: y} == {b: 2, a: {c: 1}};", {"col0: 1, col1: 2", "", ""}},
      // Different fields: one equality of two records.
      {"Q(x) :- P(x), {a: x} == {b: 1};", {"col0: x_1", "({a: x_1} == {b: 1})", ""}},
      // r is x_1; x is assigned r.a; the record pair is then a tautology.
      {"Q(x) :- P(r), r == {a: x};", {"col0: x_1.a", "", ""}},
      {"Q(x, z) :- P(r), r == {a: {b: x}, c: z};", {"col0: x_2.a.b, col1: x_2.c", "", ""}},
      // y is bound to R's column, so r.b == y is a condition that must stay.
      {"Q(x) :- P(r), R(y), r == {a: x, b: y};", {"col0: x_1.a", "(x_1.b == x_2)", ""}},
      // x == x + 1 holds for no x: it stays a condition.
      {"Q(x) :- P(x), x == x + 1;", {"col0: x_1", "(x_1 == (x_1 + 1))", ""}},
      {"Q(a:, b:, c? Sum= x) distinct :- P(a:, b:, x:);", {"a: x_2, b: x_3, c: Sum(x_4)", "", "a, b"}},
      {"Q(a:, c? Sum= x, b:) distinct :- P(a:, b:, x:);", {"a: x_2, c: Sum(x_4), b: x_3", "", "a, b"}},
      {"Q(a:) distinct :- P(a:);", {"a: x_1", "", "a"}},
  };
  for (const Case& c : cases) {
    Finalized got = finalize(c.rule);
    EXPECT_EQ(got.select, c.expected.select) << c.rule;
    EXPECT_EQ(got.constraints, c.expected.constraints) << c.rule;
    EXPECT_EQ(got.group_by, c.expected.group_by) << c.rule;
  }
}

// A structure over the given pairs, with x_1 and x_2 bound to table columns.
RuleStructure with_pairs(std::vector<Unification> pairs) {
  RuleStructure s;
  s.this_predicate_name = "Q";
  s.add_variable_column("x_1", "T", "col0");
  s.add_variable_column("x_2", "T", "col1");
  s.select.insert_or_assign("col0", make_var_expr("out"));
  s.unifications = std::move(pairs);
  return s;
}

Json plus_one(Json operand) { return make_equality(std::move(operand), Json("1")); }

TEST(EliminationTest, UserVariablesTakeAnythingInternalOnlyBoundExpressions) {
  // out (a user variable) is replaced even by an expression over the unbound z.
  RuleStructure user = with_pairs({{make_var_expr("out"), plus_one(make_var_expr("z"))}});
  eliminate_internal_variables_impl(user, true);
  EXPECT_EQ(show_select(user), "col0: (z == \"1\")");
  EXPECT_TRUE(user.unifications.empty());

  // x_5 (internal) waits until every variable of the other side is bound.
  RuleStructure internal = with_pairs({{make_var_expr("out"), make_var_expr("x_5")},
                                       {make_var_expr("x_5"), plus_one(make_var_expr("z"))}});
  finalize_rule_structure(internal);
  EXPECT_EQ(show_select(internal), "col0: x_5");
  EXPECT_EQ(show_list(internal.constraints), "(x_5 == (z == \"1\"))");

  RuleStructure bound = with_pairs({{make_var_expr("out"), make_var_expr("x_5")},
                                    {make_var_expr("x_5"), plus_one(make_var_expr("x_1"))}});
  finalize_rule_structure(bound);
  EXPECT_EQ(show_select(bound), "col0: (x_1 == \"1\")");
  EXPECT_TRUE(bound.constraints.empty());

  // Injected values count as bound.
  RuleStructure injected = with_pairs({{make_var_expr("x_5"), make_var_expr("v")}, {make_var_expr("out"), make_var_expr("x_5")}});
  injected.extra_vocabulary["v"] = "outer.col";
  finalize_rule_structure(injected);
  EXPECT_EQ(show_select(injected), "col0: v");
}

TEST(EliminationTest, SecondOrientationSeesThePairAsItWas) {
  // Two user variables: the first orientation replaces a by b, the second
  // (looking at the old pair) then replaces b by a; the same happens to the
  // pair (out, a), so out is what survives.
  RuleStructure s = with_pairs({{make_var_expr("a"), make_var_expr("b")}, {make_var_expr("out"), make_var_expr("a")}});
  eliminate_internal_variables_impl(s, true);
  EXPECT_EQ(show_pairs(s.unifications), "");
  EXPECT_EQ(show_select(s), "col0: out");
  EXPECT_EQ(s.synonym_log.at("out")[0], (LogicalVariable{"a", "Q", true}));
}

TEST(EliminationTest, IncompleteModeKeepsRecordsAndSelfReferences) {
  RuleStructure s = with_pairs({{testing::parse_rule("Q(1) :- {a: y} == {a: 1};")
                                     .at("body").at("conjunction").at("conjunct").as_array()[0].at("unification").at(
                                         "left_hand_side"),
                                 testing::parse_rule("Q(1) :- {a: 1} == y;")
                                     .at("body").at("conjunction").at("conjunct").as_array()[0].at("unification").at(
                                         "left_hand_side")},
                                {make_var_expr("x_1"), plus_one(make_var_expr("x_1"))}});
  eliminate_internal_variables_impl(s, false);
  EXPECT_EQ(show_pairs(s.unifications), "{a: y} = {a: 1}, x_1 = (x_1 == \"1\")");
}

TEST(EliminationTest, SynonymLog) {
  auto e = extract("Q(x) :- P(x);");
  finalize_rule_structure(e->structure);
  const auto& log = e->structure.synonym_log;
  ASSERT_TRUE(log.contains("x_1"));
  ASSERT_EQ(log.at("x_1").size(), 2u);
  EXPECT_EQ(log.at("x_1")[0], (LogicalVariable{"x_0", "Q", false}));
  EXPECT_EQ(log.at("x_1")[1], (LogicalVariable{"x", "Q", true}));
  EXPECT_EQ(log.at("x_0"), (std::vector<LogicalVariable>{{"x", "Q", true}}));
}

TEST(EliminationTest, SelfReferentialUnification) {
  EXPECT_TRUE(is_self_referential_unification(make_var_expr("v"), plus_one(make_var_expr("v"))));
  EXPECT_TRUE(is_self_referential_unification(plus_one(make_var_expr("v")), make_var_expr("v")));
  EXPECT_FALSE(is_self_referential_unification(plus_one(make_var_expr("v")), plus_one(make_var_expr("v"))));
  EXPECT_FALSE(is_self_referential_unification(make_var_expr("v"), make_var_expr("w")));
}

TEST(EliminationTest, UnnestingOrder) {
  auto list_of = [](JsonArray items) {
    JsonArray elements(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    return obj({{"literal", obj({{"the_list", obj({{"element", Json(std::move(elements))}})}})}});
  };
  auto names = [](const RuleStructure& s) {
    std::string out;
    for (const Unnesting& u : s.unnestings) out += (out.empty() ? "" : " ") + u.name;
    return out;
  };
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> unnestings;  // name, names its list uses
    std::string order;
  };
  const Case cases[] = {
      {{{"x_2", {}}, {"x_10", {"x_2"}}}, "x_2 x_10"},
      {{{"x_2", {}}, {"x_10", {}}}, "x_10 x_2"},
      {{{"x_3", {"x_1"}}, {"x_1", {"x_2"}}, {"x_2", {}}, {"x_0", {}}}, "x_0 x_2 x_1 x_3"},
      {{{"x_5", {"x_4"}}, {"x_4", {"x_5"}}, {"x_1", {"outer"}}}, "x_1 x_4 x_5"},  // a cycle ends in name order
      {{{"x_7", {}}}, "x_7"},
  };
  for (const Case& c : cases) {
    RuleStructure s;
    for (const auto& [name, uses] : c.unnestings) {
      JsonArray items;
      for (const std::string& use : uses) items.push_back(make_var_expr(use));
      s.unnestings.push_back({name, list_of(std::move(items))});
    }
    s.sort_unnestings();
    EXPECT_EQ(names(s), c.order);
  }
  // A list that reads an unnested value only inside a combine still waits for it.
  RuleStructure s;
  s.unnestings.push_back({"x_1", obj({{"combine", obj({{"v", make_var_expr("x_2")}})}})});
  s.unnestings.push_back({"x_2", list_of({})});
  s.sort_unnestings();
  EXPECT_EQ(names(s), "x_2 x_1");
}

TEST(EliminationTest, UnnestingsFromRuleText) {
  auto e = extract("Q(y) :- x in [1, 2], y in [x, x + 1];");
  finalize_rule_structure(e->structure);
  e->structure.sort_unnestings();
  ASSERT_EQ(e->structure.unnestings.size(), 2u);
  EXPECT_EQ(e->structure.unnestings[0].name, "x_1");
  EXPECT_EQ(show(e->structure.unnestings[1].list), "[ValueOfUnnested(x_1), (ValueOfUnnested(x_1) + 1)]");
}

}  // namespace
}  // namespace velorin::compiler
