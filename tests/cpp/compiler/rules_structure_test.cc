// Reading rules into RuleStructure: aliases, variable numbering, conjunct
// kinds, inlined predicate values, combine renaming and decoration.
#include <gtest/gtest.h>

#include "rules_fixtures.h"
#include "velorin/common/compile_error.h"

namespace velorin::compiler {
namespace {

using testing::extract;
using testing::show;
using testing::show_list;
using testing::show_pairs;
using testing::show_select;

// A single allocator serves all the rows, so their order matters: the counter moves on with each
// generated alias. The second "P" takes number 0, "2x" cannot stand as an alias because it starts
// with a digit and takes 1, the empty and absent hints take 2 and 3, and the overlong one takes 4.
// Inserting or moving a row shifts the numbers expected after it.
TEST(NamesAllocatorTest, TableAliases) {
  NamesAllocator allocator;
  // The two lengths pin the limit from both sides: 99 characters are kept as they are, 100 are
  // dropped in favour of a bare number.
  const std::string long_hint(100, 'A');
  const std::string just_short(99, 'B');
  struct Case {
    std::optional<std::string> hint;
    std::string alias;
  };
  const Case cases[] = {
      {"P", "P"},           {"P", "t_0_P"},         {"2x", "t_1_2x"},  {"", "t_2"},
      {std::nullopt, "t_3"}, {long_hint, "t_4"},     {just_short, just_short},
      {"t_5_P", "t_5_P"},   {"P", "t_6_P"},  // "t_5_P" is taken, so the next number is used
  };
  for (const Case& c : cases) {
    // The view points into the row's own string, which outlives the call. An absent hint has to
    // stay an empty optional, since "" is a separate case.
    std::optional<std::string_view> hint;
    if (c.hint) hint = *c.hint;
    EXPECT_EQ(allocator.alloc_table(hint), c.alias);
  }
  // A generated alias never repeats a predicate's own name given out before.
  NamesAllocator clash;
  // A hint that looks generated is granted without using up a number. The second "P" therefore
  // tries 0 first, finds t_0_P taken and settles on t_1_P; the last call likewise finds t_2 taken
  // and moves on to t_3.
  EXPECT_EQ(clash.alloc_table("t_0_P"), "t_0_P");
  EXPECT_EQ(clash.alloc_table("P"), "P");
  EXPECT_EQ(clash.alloc_table("P"), "t_1_P");
  EXPECT_EQ(clash.alloc_table("t_2"), "t_2");
  EXPECT_EQ(clash.alloc_table(std::nullopt), "t_3");
}

// Two counters are followed through a scope change, one for variables and one for decorated
// combines. Both restart at 0 in the inner scope and resume at 1 once the outer scope is back.
TEST(NamesAllocatorTest, VariableScopes) {
  NamesAllocator allocator = NamesAllocator::with_custom_udfs({"MyUdf"});
  EXPECT_TRUE(allocator.custom_udfs().contains("MyUdf"));
  EXPECT_EQ(allocator.alloc_variable(), "x_0");
  EXPECT_EQ(allocator.next_decorated_combine_number(), 0);
  // The old scope is handed to the caller, who has to give it back through restore_scope;
  // otherwise the outer numbering and reservations would be lost.
  VariableScope outer = allocator.replace_scope();
  EXPECT_EQ(allocator.alloc_variable(), "x_0");
  EXPECT_EQ(allocator.next_decorated_combine_number(), 0);
  // Reserving a name makes the allocator step over it: after x_0 the next number would be 1, so
  // x_2 comes out instead.
  allocator.reserve_variable("x_1");
  EXPECT_EQ(allocator.alloc_variable(), "x_2");
  allocator.restore_scope(std::move(outer));
  EXPECT_EQ(allocator.alloc_variable(), "x_1");  // reservations left with the inner scope
  EXPECT_EQ(allocator.next_decorated_combine_number(), 1);
  // Names that are keys of the vocabulary count as taken too, so x_2 is passed over although this
  // allocator never issued it.
  Vocabulary vocabulary{{"x_2", "T.col0"}};
  EXPECT_EQ(allocator.next_decorated_combine_variable(vocabulary), "x_3");
}

// The smallest complete reading of a rule. The head column is tied to x_0 and the table argument
// to x_1, both through the rule's own x, while the comparison has no table and becomes a
// constraint. Positional arguments are filed under generated column names, here col0.
TEST(RuleStructureTest, TableConditionAndHeadVariable) {
  auto e = extract("Q(x) :- P(x), x > 3;");
  const RuleStructure& s = e->structure;
  EXPECT_EQ(s.this_predicate_name, "Q");
  EXPECT_EQ(s.full_text, "Q(x) :- P(x), x > 3");
  EXPECT_EQ(show_select(s), "col0: x");
  EXPECT_EQ(show_pairs(s.unifications), "x = x_0, x_1 = x");
  ASSERT_EQ(s.tables.size(), 1u);
  EXPECT_EQ(s.tables.entries()[0], (std::pair<std::string, std::string>{"P", "P"}));
  // The two maps are inverses: one leads from a variable to its alias and column, the other from
  // that pair back to the variable. A change to one has to be mirrored in the other.
  EXPECT_EQ(s.variable_columns.at("x_1"), (VariableColumn{"P", "col0"}));
  EXPECT_EQ(s.column_variables.at({"P", "col0"}), "x_1");
  EXPECT_EQ(show_list(s.constraints), "(x > 3)");
  EXPECT_FALSE(s.distinct);
}

// P is used twice, so the second use needs an alias of its own. Without it x_2 and x_4 would both
// stand for column a of the same table reference, and the two conditions on a and b would fall on
// one row.
TEST(RuleStructureTest, AliasesFollowConjunctOrder) {
  auto e = extract("Q(a:, b:) :- P(a:), R(x: b), P(a: b);");
  std::vector<std::string> aliases;
  for (const auto& [alias, predicate] : e->structure.tables) aliases.push_back(alias + "=" + predicate);
  EXPECT_EQ(aliases, (std::vector<std::string>{"P=P", "R=R", "t_0_P=P"}));
  // Head variables first (x_0, x_1), then one per table argument.
  EXPECT_EQ(show_pairs(e->structure.unifications), "a = x_0, b = x_1, x_2 = a, x_3 = b, x_4 = b");
  EXPECT_EQ(e->structure.variable_columns.at("x_3"), (VariableColumn{"R", "x"}));
  EXPECT_EQ(e->structure.variable_columns.at("x_4"), (VariableColumn{"t_0_P", "a"}));
}

// Shows where each kind of conjunct ends up. Equal literals vanish, unequal ones remain as a
// constraint, and an equality that involves a variable or a record becomes a unification.
// Membership in a list turns into an unnesting, but membership in a Container call stays a
// constraint.
TEST(RuleStructureTest, UnificationKinds) {
  struct Case {
    const char* body;
    const char* pairs;
    const char* constraints;
  };
  const Case cases[] = {
      {"1 == 1", "", ""},
      {"1 == 2", "", "(1 == 2)"},
      {"y == 1", "y = 1", ""},
      {"{a: 1} == {a: 1}", "{a: 1} = {a: 1}", ""},  // records are split later
      {"x in [1, 2]", "x = ValueOfUnnested(x_0)", ""},
      {"x in Container(y)", "", "(x In Container(y))"},
  };
  for (const Case& c : cases) {
    // The head holds only a literal, so it adds no pair and uses no number. That is why the
    // unnesting row expects x_0.
    auto e = extract(std::string("Q(1) :- ") + c.body + ";");
    EXPECT_EQ(show_pairs(e->structure.unifications), c.pairs) << c.body;
    EXPECT_EQ(show_list(e->structure.constraints), c.constraints) << c.body;
  }
  // With a variable in the head, x_0 goes to the head column and the unnesting gets x_1.
  auto e = extract("Q(x) :- x in [1, 2];");
  ASSERT_EQ(e->structure.unnestings.size(), 1u);
  EXPECT_EQ(e->structure.unnestings[0].name, "x_1");
  EXPECT_EQ(show(e->structure.unnestings[0].list), "[1, 2]");
  // An unnested variable belongs to no table: its table name is empty and the column is the
  // variable's own name.
  EXPECT_EQ(e->structure.variable_columns.at("x_1"), (VariableColumn{"", "x_1"}));
}

// The aggregated column stays in the select as a call around its argument, and its name is also
// listed in aggregated_columns. The plain column a is absent from that list.
TEST(RuleStructureTest, Aggregation) {
  auto e = extract("Q(a:, s? Sum= x) distinct :- P(a:, x:);");
  EXPECT_EQ(e->structure.aggregated_columns, (std::vector<std::string>{"s"}));
  EXPECT_EQ(show_select(e->structure), "a: a, s: Sum(x)");
  EXPECT_TRUE(e->structure.distinct);

  // The same head without "distinct" (built by hand: the parser only writes
  // aggregations into distinct rules).
  Json rule = testing::parse_rule("Q(a:, s? Sum= x) distinct :- P(a:, x:);");
  rule.as_object_mut().erase("distinct_denoted");
  NamesAllocator allocator;
  // Catching by hand instead of using EXPECT_THROW gives access to the message and rule text.
  // FAIL() returns from the test, so a call that does not throw cannot pass unnoticed.
  try {
    extract_rule_structure_with_vocabulary(rule, allocator);
    FAIL() << "expected an error";
  } catch (const CompileError& error) {
    EXPECT_EQ(error.message, "Aggregating predicate must be distinct denoted.");
    // The text still contains "distinct": erasing the flag from the tree does not touch the rule
    // text that came with the parse.
    EXPECT_EQ(error.rule_text, "Q(a:, s? Sum= x) distinct :- P(a:, x:)");
  }
}

TEST(RuleStructureTest, DisjunctionInsideNegationIsRejected) {
  // What reaches rule translation is the negation's combine rule.
  Json rule = testing::parse_rule("Q(x) :- P(x), ~(R(x) | S(x));");
  // Conjunct 0 is P(x), conjunct 1 the negation. A negation is represented as a predicate call
  // whose first argument is a combine, and that combine is a rule of its own. Both references
  // point into the parsed rule, which has to stay alive.
  const Json& negation = rule.at("body").at("conjunction").at("conjunct").as_array()[1];
  const Json& combine =
      negation.at("predicate").at("record").at("field_value").as_array()[0].at("value").at("expression").at("combine");
  NamesAllocator allocator;
  try {
    extract_rule_structure_with_vocabulary(combine, allocator);
    FAIL() << "expected an error";
  } catch (const CompileError& error) {
    EXPECT_EQ(error.message, "Disjunction is disallowed inside of aggregation and negation, please refactor.");
    // The error quotes just the negation, because the combine carries its own text, separate from
    // that of the enclosing rule.
    EXPECT_EQ(error.rule_text, "~(R(x) | S(x))");
  }
}

// Every call to a predicate inside an expression is replaced by a fresh variable, and the call
// joins the body as a table with an extra value column. Here G(x) becomes x_0 and F(x) becomes
// x_1, which leaves x_2 for the head.
TEST(RuleStructureTest, PredicateValuesAreInlined) {
  // Body calls are met before head calls, arguments before their calls; the
  // numbers come before the head variables; the new conjuncts go last.
  auto e = extract("Q(F(x)) :- P(G(x));");
  const RuleStructure& s = e->structure;
  EXPECT_EQ(show_select(s), "col0: x_1");
  std::vector<std::string> aliases;
  for (const auto& [alias, predicate] : s.tables) aliases.push_back(alias);
  EXPECT_EQ(aliases, (std::vector<std::string>{"P", "G", "F"}));
  // After the head pair come the tables in alias order: P's argument is x_3, G's argument and
  // value are x_4 and x_5, F's are x_6 and x_7. The value columns equal x_0 and x_1, which is how
  // each call's result reaches the place where the call stood.
  EXPECT_EQ(show_pairs(s.unifications),
            "x_1 = x_2, x_3 = x_0, x_4 = x, x_5 = x_0, x_6 = x, x_7 = x_1");
  EXPECT_EQ(s.variable_columns.at("x_5"), (VariableColumn{"G", "bralix_value"}));
  EXPECT_EQ(s.variable_columns.at("x_7"), (VariableColumn{"F", "bralix_value"}));

  // Built-in functions stay calls; calls inside a combine stay where they are.
  auto built_in = extract("Q(y) :- P(x), y == Sum{F(z) :- R(z)} + ToString(x);");
  // P is the sole table. F and R sit inside the Sum and belong to that combine's own rule, and
  // ToString is a built-in.
  EXPECT_EQ(built_in->structure.tables.size(), 1u);
}

// Arguments are handled before the call that holds them, from left to right. By the time F is
// moved out, its arguments have already become x_0 and x_1, so no conjunct contains another
// predicate call.
TEST(RuleStructureTest, InlineOutputOrder) {
  Json node = testing::parse_rule("Q(F(G(1), H(2))) :- P(1);");
  JsonArray conjuncts;
  NamesAllocator allocator;
  // The head is passed alone, so the body's P(1) plays no part. The function edits the node in
  // place and appends the calls it takes out to conjuncts.
  inline_predicate_values_recursive(node.at("head"), conjuncts, allocator, built_in_function_names());
  std::vector<std::string> shown;
  // A conjunct stores its call under "predicate", while show expects an expression, hence the
  // wrapping under "call".
  for (const Json& conjunct : conjuncts) shown.push_back(show(obj({{"call", conjunct.at("predicate")}})));
  EXPECT_EQ(shown, (std::vector<std::string>{"G(1, bralix_value: x_0)", "H(2, bralix_value: x_1)",
                                             "F(x_0, x_1, bralix_value: x_2)"}));
  // What remains in the head is the variable that stands for F's value.
  EXPECT_EQ(show(node.at("head").at("record").at("field_value").as_array()[0].at("value").at("expression")), "x_2");
}

// The head takes x_0 and the named argument a takes x_1, so the rest of the record is x_2, filed
// under the special column "*". Fields bound by name are remembered per alias, because the rest
// must leave them out.
TEST(RuleStructureTest, RestOfRecordArgument) {
  auto e = extract("Q(..r) :- P(a: 1, ..r);");
  const RuleStructure& s = e->structure;
  EXPECT_EQ(s.variable_columns.at("x_2"), (VariableColumn{"P", "*"}));
  EXPECT_EQ(s.except_columns.at("P"), (std::vector<std::string>{"a"}));
  // The other side of the pair is the variable r with two extra keys naming the table and the
  // excluded fields. Printing ignores them, so they have to be checked on the tree itself.
  const Json& rest = s.unifications.back().right;
  EXPECT_EQ(rest.at("__except_table"), Json("P"));
  EXPECT_EQ(rest.at("__except_fields"), arr({"a"}));
  EXPECT_EQ(show(rest), "r");
}

// Local names get a suffix that makes them unique, so that an a or y used elsewhere cannot be
// mistaken for the combine's own.
TEST(RuleStructureTest, CombineLocalVariablesAreRenamed) {
  // a and y belong to the combine; x is the outer row's and keeps its name.
  auto e = extract("Q(x, s) :- P(x), s == Sum{a + y :- R(x, y, a)};");
  const RuleStructure& s = e->structure;
  // The equality with the Sum is the body's last conjunct, so its pair is the last one in the
  // list.
  const Json& combine = s.unifications.back().right.at("combine");
  EXPECT_EQ(show(combine.at("head").at("record").at("field_value").as_array()[0].at("value").at("aggregation").at(
                "argument")),
            "(a # disambiguated with x_0 + y # disambiguated with x_1)");
  // Head and body have to be renamed alike; a name changed in one place only would leave the Sum
  // over a variable that R does not bind.
  const Json& body = combine.at("body").at("conjunction").at("conjunct").as_array()[0];
  EXPECT_EQ(show(obj({{"call", body.at("predicate")}})),
            "R(x, y # disambiguated with x_1, a # disambiguated with x_0)");
  // Numbering continues with the head variables.
  EXPECT_EQ(show_pairs({s.unifications[0], s.unifications[1]}), "x = x_2, s = x_3");
}

// Renaming works from the outside in: each combine treats the variables of the levels around it as
// given and renames the others it mentions.
TEST(RuleStructureTest, NestedCombinesShareTheirEnclosingVariables) {
  Json rule = testing::parse_rule("Q(s) :- s == Sum{y :- R(y), ~S(y, z)};");
  NamesAllocator allocator;
  // The second argument names the variables that belong to the rule itself. Collecting them with
  // false keeps out those found inside combines only, leaving just s; with true, y would be
  // counted as the outer rule's.
  disambiguate_combines_recursive(rule, all_mentioned_variables(rule, false), allocator);
  const Json& combine = rule.at("body").at("conjunction").at("conjunct").as_array()[0].at("unification").at(
      "right_hand_side").at("combine");
  // y is local to the Sum (x_0); the negation inside it sees that y, and its
  // own z is local to the negation (x_1).
  std::string text = combine.to_string_fmt(false);
  // The closing quotes are part of the search. They let the last of these checks find a bare "y"
  // without matching the suffixed name, which proves that the use inside the negation was renamed
  // as well.
  EXPECT_NE(text.find("\"y # disambiguated with x_0\""), std::string::npos);
  EXPECT_NE(text.find("\"z # disambiguated with x_1\""), std::string::npos);
  EXPECT_EQ(text.find("\"y\""), std::string::npos);
  // Exactly two numbers were used, so y was not given a second one inside the negation.
  EXPECT_EQ(allocator.alloc_variable(), "x_2");
}

// The two names are protected in different ways: x_1 is a vocabulary key, and x_0 occurs only in
// the rule. Numbering therefore starts at x_2 for R's columns and reaches x_4 for the unnesting.
TEST(RuleStructureTest, InternalNamesOfCombineRulesAreNotReused) {
  // A combine rule refers to the outer rule's x_1 and to its decoration
  // variable x_0; its own fresh variables skip both.
  Json combine = testing::parse_rule("Combine(s? Sum= v) distinct :- R(v, w), w == 1;");
  combine = decorate_combine_rule(std::move(combine), "x_0");
  // Stands in for what happens when an outer variable is put in place of w: the combine now
  // mentions a name it did not allocate.
  replace_variable("w", make_var_expr("x_1"), combine);
  NamesAllocator allocator;
  RuleStructure s = extract_rule_structure_with_vocabulary(combine, allocator, {{"x_1", "T.col0"}});
  EXPECT_EQ(s.variable_columns.at("x_2"), (VariableColumn{"R", "col0"}));
  EXPECT_EQ(s.variable_columns.at("x_3"), (VariableColumn{"R", "col1"}));
  EXPECT_EQ(s.unnestings[0].name, "x_4");
  // The aggregated head adds no pair. Reading on: R's two columns, then w == 1 with w already
  // replaced, then the decoration's unnesting, which comes last because decorating appends its
  // conjunct.
  EXPECT_EQ(show_pairs(s.unifications), "x_2 = v, x_3 = x_1, x_1 = 1, x_0 = ValueOfUnnested(x_4)");
}

// Decorating does two things that belong together: it wraps the aggregated argument in
// MagicalEntangle with the given variable, and it appends a conjunct that binds this variable. One
// without the other would leave the variable unbound or unused.
TEST(RuleStructureTest, DecorateCombineRule) {
  Json rule = testing::parse_rule("Q(x) :- s == Sum{y :- R(y)};");
  const Json& combine = rule.at("body").at("conjunction").at("conjunct").as_array()[0].at("unification").at(
      "right_hand_side").at("combine");
  Json decorated = decorate_combine_rule(combine, "x_3");
  const Json& aggregation =
      decorated.at("head").at("record").at("field_value").as_array()[0].at("value").at("aggregation");
  EXPECT_EQ(show(aggregation.at("expression")), "Sum(MagicalEntangle(y, x_3))");
  const JsonArray& conjuncts = decorated.at("body").at("conjunction").at("conjunct").as_array();
  ASSERT_EQ(conjuncts.size(), 2u);
  // Written out as a tree, this is the conjunct "x_3 in [0]". The number is stored as text.
  EXPECT_EQ(conjuncts[1], obj({{"inclusion", obj({{"list", obj({{"literal", obj({{"the_list", obj({{"element",
                                                  arr({obj({{"literal", obj({{"the_number",
                                                                              obj({{"number", "0"}})}})}})})}})}})}})},
                                                 {"element", make_var_expr("x_3")}})}}));
  // A body is created for a combine without one.
  Json bare = obj({{"head", obj({{"predicate_name", "Combine"},
                                 {"record", obj({{"field_value", arr({obj({{"field", "bralix_value"},
                                                                           {"value", obj({{"aggregation", aggregation}})}})})}})}})}});
  // With no body to append to, the inclusion becomes the single conjunct of a new one. The
  // aggregation used here is the one already wrapped above, so only the body is checked.
  Json decorated_bare = decorate_combine_rule(bare, "x_0");
  EXPECT_EQ(decorated_bare.at("body").at("conjunction").at("conjunct").as_array().size(), 1u);
  // A head without an aggregation offers nothing to wrap, and this is reported as an internal
  // error.
  EXPECT_THROW(decorate_combine_rule(testing::parse_rule("Q(x) :- P(x);"), "x_0"), InternalError);
}

// Each wanted variable in the record is paired with the path that reads it from r, and nesting
// lengthens the path: y lies in c within b, giving r.b.c. Of the others, w is not in the first
// set, z is ruled out by the second, and f holds no variable.
TEST(RuleStructureTest, CollectRecordAssignments) {
  Json record = testing::parse_rule("Q(1) :- {a: x, b: {c: y, d: w}, e: z, f: 1} == r;")
                    .at("body").at("conjunction").at("conjunct").as_array()[0].at("unification").at("left_hand_side");
  auto assignments = collect_record_assignments(record, make_var_expr("r"), {"x", "y", "z"}, {"z"});
  std::vector<std::string> shown;
  for (const auto& [name, subscript] : assignments) shown.push_back(name + " := " + show(subscript));
  EXPECT_EQ(shown, (std::vector<std::string>{"x := r.a", "y := r.b.c"}));
}

// Assigning to an existing key changes its value but not its place, so b stays first. Erasing
// closes the gap, which moves c from position 2 to 1, and reports whether the key was there.
TEST(RuleStructureTest, OrderedMapKeepsInsertionOrder) {
  OrderedMap<int> map;
  map.insert_or_assign("b", 1);
  map.insert_or_assign("a", 2);
  map.insert_or_assign("c", 3);
  map.insert_or_assign("b", 4);  // replaced in place
  EXPECT_TRUE(map.erase("a"));
  EXPECT_FALSE(map.erase("a"));
  std::vector<std::pair<std::string, int>> entries(map.begin(), map.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"b", 4}, {"c", 3}}));
  EXPECT_EQ(map.position("c"), 1);
  EXPECT_EQ(map.position("a"), -1);
  EXPECT_EQ(*map.find("b"), 4);
}

// Erasing shifts every later entry, so an index has to be corrected along with the entries.
// Removing k0 and k10 covers the front and the middle, and the failed second erase must change
// nothing. The size is 20 - 2 + 1 = 19.
TEST(RuleStructureTest, LargeOrderedMapStaysConsistent) {
  // Past a few entries the map switches from scanning to an index.
  OrderedMap<int> map;
  for (int i = 0; i < 20; ++i) map.insert_or_assign(std::string("k").append(std::to_string(i)), i);
  map.insert_or_assign("k3", 33);
  EXPECT_TRUE(map.erase("k0"));
  EXPECT_TRUE(map.erase("k10"));
  EXPECT_FALSE(map.erase("k10"));
  map.insert_or_assign("new", 99);
  ASSERT_EQ(map.size(), 19u);
  // Compares lookup by key with the actual place of each entry; an index left stale by an erase
  // would show up here.
  for (size_t i = 0; i < map.size(); ++i) {
    const auto& [key, value] = map.entries()[i];
    EXPECT_EQ(map.position(key), static_cast<std::ptrdiff_t>(i)) << key;
    EXPECT_EQ(*map.find(key), value) << key;
  }
  EXPECT_EQ(*map.find("k3"), 33);
  // k1 moved up when k0 went, and the new key sits at the end, at 19 - 1 = 18.
  EXPECT_EQ(map.position("k1"), 0);
  EXPECT_EQ(map.position("new"), 18);
  EXPECT_FALSE(map.contains("k0"));
}

// The same name v is planted in every field, as an expression in some and as a plain name in
// others, so a replacement that reaches too far or not far enough is noticed. The unrelated w has
// to survive.
TEST(RuleStructureTest, ReplaceVariableEverywhere) {
  RuleStructure s;
  s.this_predicate_name = "Q";
  s.tables.insert_or_assign("v", "v");
  s.add_variable_column("v", "T", "v");
  s.select.insert_or_assign("v", make_var_expr("v"));
  s.unifications.push_back({make_var_expr("v"), make_subscript(make_var_expr("v"), "a")});
  s.constraints.push_back(make_equality(make_var_expr("v"), make_var_expr("w")));
  s.unnestings.push_back({"v", make_var_expr("v")});
  s.extra_vocabulary["v"] = "v";
  s.replace_variable_everywhere("v", make_var_expr("x_9"));
  EXPECT_EQ(testing::show_select(s), "v: x_9");
  EXPECT_EQ(show_pairs(s.unifications), "x_9 = x_9.a");
  EXPECT_EQ(show_list(s.constraints), "(x_9 == w)");
  EXPECT_EQ(show(s.unnestings[0].list), "x_9");
  // Names, tables, columns and injected values are not expressions.
  EXPECT_EQ(s.unnestings[0].name, "v");
  EXPECT_EQ(s.tables.entries()[0].first, "v");
  EXPECT_TRUE(s.variable_columns.contains("v"));
  EXPECT_TRUE(s.extra_vocabulary.contains("v"));
  // The replacement is logged under the new name, together with the old name and the predicate it
  // came from, which is why this_predicate_name is set above.
  EXPECT_EQ(s.synonym_log.at("x_9"), (std::vector<LogicalVariable>{{"v", "Q", true}}));
}

TEST(RuleStructureTest, BrokenUnificationIsAnInternalError) {
  RuleStructure s;
  NamesAllocator allocator;
  // The structure just points to the allocator, which has to exist for as long as conjuncts are
  // being read into it.
  s.names_allocator = &allocator;
  try {
    extract_conjunct(obj({{"unification", obj({{"right_hand_side", make_var_expr("x")}})}}), s);
    FAIL() << "expected an error";
  } catch (const InternalError& error) {
    EXPECT_STREQ(error.what(), "unification missing left side");
  }
  EXPECT_THROW(extract_conjunct(obj({{"unification", obj({{"left_hand_side", make_var_expr("x")}})}}), s),
               InternalError);
  extract_conjunct(obj({{"something_else", obj({})}}), s);  // adds nothing
  // These checks also cover the two calls that threw: neither left a half-read unification behind.
  EXPECT_TRUE(s.unifications.empty());
  EXPECT_TRUE(s.constraints.empty());
}

// The flag decides whether the walk enters combines: y is found only with true, while s and x lie
// outside and are found either way.
TEST(RuleStructureTest, VariableWalks) {
  Json rule = testing::parse_rule("Q(x) :- P(x, 7), s == Sum{y :- R(y)};");
  EXPECT_EQ(all_mentioned_variables(rule, false), (VarSet{"s", "x"}));
  EXPECT_EQ(all_mentioned_variables(rule, true), (VarSet{"s", "x", "y"}));
  VarSet top_skipped;
  // With the last flag set, a variable that is itself the whole expression is not reported.
  all_mentioned_variables_full(make_var_expr("v"), top_skipped, false, true);
  EXPECT_TRUE(top_skipped.empty());
  // A variable's name may also be stored as a number. The helpers compare its text form, so 3 is
  // collected, and later replaced, as "3".
  Json positional = obj({{"variable", obj({{"var_name", 3}})}});
  EXPECT_EQ(extract_var_name(positional), "3");
  EXPECT_EQ(all_mentioned_variables(positional, false), (VarSet{"3"}));
  EXPECT_FALSE(extract_var_name(obj({{"literal", obj({})}})).has_value());
  // The deep check does look inside combines, whatever key the variable is stored under.
  EXPECT_TRUE(has_variable_deep(obj({{"combine", obj({{"x", make_var_expr("y")}})}})));
  EXPECT_FALSE(has_variable_deep(testing::parse_rule("Q(1) :- 1 == 2;").at("body")));
  replace_variable("3", make_var_expr("n"), positional);
  EXPECT_EQ(positional, make_var_expr("n"));
}

TEST(RuleStructureTest, DeepExpressionsDoNotExhaustTheStack) {
  // A left-leaning chain of 200000 additions, far deeper than any parsed rule,
  // built by moving each level into the next.
  Json deep = make_var_expr("x");
  // Each round moves the tree built so far into the left operand of a new "+" and makes the result
  // the new tree. Copying instead would repeat the whole tree in every round.
  for (int i = 0; i < 200000; ++i) {
    JsonObject left;
    left.set("field", "left");
    JsonObject left_value;
    left_value.set("expression", std::move(deep));
    left.set("value", Json(std::move(left_value)));
    JsonArray fields;
    fields.push_back(Json(std::move(left)));
    fields.push_back(obj({{"field", "right"}, {"value", obj({{"expression", "1"}})}}));
    JsonObject record;
    record.set("field_value", Json(std::move(fields)));
    JsonObject call;
    call.set("predicate_name", "+");
    call.set("record", Json(std::move(record)));
    JsonObject node;
    node.set("call", Json(std::move(call)));
    deep = Json(std::move(node));
  }
  EXPECT_EQ(all_mentioned_variables(deep, true), (VarSet{"x"}));
  replace_variable("x", make_var_expr("x_1"), deep);
  // The one variable lies at the very bottom, so finding the new name proves that both the
  // replacement and this search went through all the levels.
  EXPECT_TRUE(mentions_variable(deep, "x_1", false));
  JsonArray conjuncts;
  NamesAllocator allocator;
  inline_predicate_values_recursive(deep, conjuncts, allocator, built_in_function_names());
  // "+" is a built-in, so the walk visits every call and moves none out.
  EXPECT_TRUE(conjuncts.empty());
  disambiguate_combines_recursive(deep, {}, allocator);
  // Json's own destructor and copies are expected to cope with the depth; the
  // tree is released piece by piece here so this test only measures our walks.
  while (deep.is_object() && deep.has("call")) {
    // The child has to be moved into a local first. Assigning it straight to deep would overwrite
    // the tree that still owns it. The loop ends at the innermost variable, which has no "call".
    Json next = std::move(deep.at("call").at("record").at("field_value").as_array_mut()[0].at("value").at("expression"));
    deep = std::move(next);
  }
}

}  // namespace
}  // namespace velorin::compiler
