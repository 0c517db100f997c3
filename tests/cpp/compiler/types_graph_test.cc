// Types graph: node texts and initial types, edge de-duplication, and the
// edges the builder derives from rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "types_trees.h"
#include "velorin/compiler/types/builder.h"
#include "velorin/compiler/types/built_in.h"
#include "velorin/compiler/types/graph.h"

namespace velorin::compiler::type_inference {
namespace {

using namespace trees;  // NOLINT
using Strings = std::vector<std::string>;

// Exercises the type graph from its parts up to the builder. Expressions are checked for the text
// that names them and the type they start with, then the table of built-in restrictions, then a
// graph filled by hand through connect(). The remaining tests pass small syntax trees through
// build(), which runs a builder and gives one graph per predicate name, and compare the edges as
// text. Because these texts carry neither bounds nor call indices, separate tests read those from
// the edges directly. Nothing here runs inference, so the types seen are the ones nodes have when
// the graph is built.
TEST(TypesExpression, TextsAndInitialTypes) {
  struct Case {
    Expression expression;
    const char* text;
    const char* type;
  };
  const Expression x = Expression::variable("x");
  // Record fields are passed as z, a but come out as a, z in both text and type, so the order in
  // the source does not affect a record's identity. The mixed list is typed [string], the type of
  // its first element; the number beside it raises no error at this stage.
  const std::vector<Case> cases = {
      {Expression::predicate_addressing("P", "x", 0), "PredicateAddressing(P.x)", "any"},
      {Expression::predicate_addressing("+", "bralix_value", 3), "PredicateAddressing(+.bralix_value)", "number"},
      {Expression::predicate_addressing("Range", "bralix_value", 0), "PredicateAddressing(Range.bralix_value)",
       "[number]"},
      {x, "Variable(x)", "any"},
      {Expression::subscript_addressing(x, "a"), "SubscriptAddressingVariable(x).a", "any"},
      {Expression::subscript_addressing(Expression::subscript_addressing(x, "a"), "b"),
       "SubscriptAddressingSubscriptAddressingVariable(x).a.b", "any"},
      {Expression::string_literal(), "StringLiteral", "string"},
      {Expression::number_literal(), "NumberLiteral", "number"},
      {Expression::boolean_literal(), "BooleanLiteral", "bool"},
      {Expression::null_literal(), "NullLiteral", "any"},
      {Expression::list_literal({}), "ListLiteral[]", "[any]"},
      {Expression::list_literal({Expression::string_literal(), Expression::number_literal()}),
       "ListLiteral[StringLiteral, NumberLiteral]", "[string]"},
      {Expression::record_literal({{"z", Expression::boolean_literal()}, {"a", x}}),
       "RecordLiteral(a: Variable(x), z: BooleanLiteral)", "{a: any, z: bool}"},
      {Expression::record_literal({}), "RecordLiteral()", "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expression.text(), c.text);
    EXPECT_EQ(c.expression.type().to_string(), c.type) << c.text;
  }
  // The printed type does not show whether a record is open, so the flag needs a check of its own.
  EXPECT_FALSE(Expression::record_literal({}).type().is_open());
  // The call index is kept on the node but left out of its text: the "+" case above is built with
  // index 3 and its text shows no trace of it.
  EXPECT_EQ(Expression::predicate_addressing("P", "x", 7).call_index(), 7);
}

// Number and null literals ignore set_type() silently, while lists and variables keep what they
// are given. Callers therefore cannot assume that a type they set has been taken; they have to
// read it back with type().
TEST(TypesExpression, SetTypeChangesOnlyStoredTypes) {
  Expression number = Expression::number_literal();
  number.set_type(Type::string());
  EXPECT_EQ(number.type(), Type::number());
  Expression null = Expression::null_literal();
  null.set_type(Type::number());
  EXPECT_EQ(null.type(), Type::any());
  Expression list = Expression::list_literal({});
  list.set_type(Type::list(Type::boolean()));
  EXPECT_EQ(list.type().to_string(), "[bool]");
  // Copies share the identity but not the type.
  Expression x = Expression::variable("x");
  Expression copy = x;
  // Edges hold expressions by value, so this independence means that narrowing a node on one edge
  // leaves the same node on other edges as it was.
  copy.set_type(Type::string());
  EXPECT_EQ(x.type(), Type::any());
  EXPECT_EQ(copy.text(), x.text());
}

TEST(TypesBuiltIn, Restrictions) {
  struct Case {
    const char* predicate;
    const char* field;
    const char* type;  // nullptr: unrestricted
  };
  // The last five rows have no restriction: a column that "+" or Range does not list, operators
  // without an entry, and "num", which shows that the lookup is case-sensitive. An unknown name
  // gives an empty optional, not an error.
  const std::vector<Case> cases = {
      {"+", "left", "number"},
      {"+", "right", "number"},
      {"+", "bralix_value", "number"},
      {"++", "left", "string"},
      {"++", "bralix_value", "string"},
      {"<", "left", "atomic"},
      {">=", "right", "atomic"},
      {"<=", "bralix_value", "bool"},
      {">", "bralix_value", "bool"},
      {"Num", "col0", "number"},
      {"Num", "bralix_value", "number"},
      {"Str", "col0", "string"},
      {"Str", "bralix_value", "string"},
      {"Range", "col0", "number"},
      {"Range", "bralix_value", "[number]"},
      {"+", "col0", nullptr},
      {"-", "left", nullptr},
      {"==", "bralix_value", nullptr},
      {"Range", "col1", nullptr},
      {"num", "col0", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<Type> type = built_in_restrictions(c.predicate, c.field);
    if (c.type == nullptr) {
      EXPECT_FALSE(type.has_value()) << c.predicate << "." << c.field;
    } else {
      // ASSERT leaves the test here, because the next line dereferences the optional and doing
      // that on an empty one is undefined behaviour.
      ASSERT_TRUE(type.has_value()) << c.predicate << "." << c.field;
      EXPECT_EQ(type->to_string(), c.type) << c.predicate << "." << c.field;
    }
  }
}

Edge equality(Expression left, Expression right, Bounds bounds = {0, 0}) {
  return Edge(EdgeKind::Equality, std::move(left), std::move(right), bounds);
}

// An edge is a duplicate only if kind, both ends and bounds all agree, with the ends of an
// Equality taken in either order. The first three calls thus leave one edge, and the next three
// each differ in one part of the key and bring the count to 4.
TEST(TypesGraph, ConnectKeepsOneEdgePerKey) {
  const Expression x = Expression::variable("x");
  const Expression y = Expression::variable("y");
  TypesGraph graph;
  graph.connect(equality(x, y));
  graph.connect(equality(x, y));
  graph.connect(equality(y, x));  // the same edge seen from the other side
  EXPECT_EQ(graph.edge_count(), 1u);
  graph.connect(equality(x, y, {1, 2}));                     // other bounds
  graph.connect(Edge(EdgeKind::CallField, x, y, {0, 0}));    // other kind
  graph.connect(equality(x, Expression::number_literal()));  // other node
  EXPECT_EQ(graph.edge_count(), 4u);
  // Three edges join x and y, yet y is listed once: neighbours are distinct nodes in first-seen
  // order, not one entry per edge. A node the graph has never seen gives an empty list.
  EXPECT_EQ(graph.neighbours("Variable(x)"), (Strings{"Variable(y)", "NumberLiteral"}));
  EXPECT_EQ(graph.neighbours("NumberLiteral"), (Strings{"Variable(x)"}));
  EXPECT_TRUE(graph.neighbours("Variable(z)").empty());
}

TEST(TypesGraph, EdgesWalkNodesInFirstSeenOrderAndReturnEachOnce) {
  const Expression a = Expression::variable("a");
  const Expression b = Expression::variable("b");
  const Expression c = Expression::variable("c");
  const Expression d = Expression::variable("d");
  TypesGraph graph;
  graph.connect(equality(a, b));
  graph.connect(equality(c, d));
  graph.connect(equality(a, c));
  graph.connect(equality(d, d));  // a loop is recorded twice under one node
  // The nodes were first seen as a, b, c, d. Visiting a yields a-b and a-c, b adds nothing new, c
  // yields c-d and d yields its loop. So a-c comes before c-d although it was connected later.
  EXPECT_EQ(describe(graph.to_edges_vec()),
            (Strings{"Equality(Variable(a), Variable(b))", "Equality(Variable(a), Variable(c))",
                     "Equality(Variable(c), Variable(d))", "Equality(Variable(d), Variable(d))"}));
  // Taking the edges yields the same walk and leaves an empty, reusable graph.
  const Strings walked = describe(graph.to_edges_vec());
  // The expected walk is stored beforehand because take_edges() empties the graph, leaving nothing
  // to compare with afterwards.
  EXPECT_EQ(describe(graph.take_edges()), walked);
  EXPECT_EQ(graph.edge_count(), 0u);
  EXPECT_TRUE(graph.neighbours("Variable(a)").empty());
  graph.connect(equality(a, b));
  EXPECT_EQ(describe(graph.to_edges_vec()), (Strings{"Equality(Variable(a), Variable(b))"}));
}

// Uses a new builder for each call, so no test depends on what an earlier one built. The result is
// keyed by the name of the head predicate.
std::map<std::string, TypesGraph> build(JsonArray rules) {
  TypesGraphBuilder builder;
  return builder.run(program(std::move(rules)));
}

// The edges of one predicate's graph, sorted: the walk order is covered by
// the graph tests, these check which edges exist.
Strings edges_of(const std::map<std::string, TypesGraph>& graphs, const std::string& name) {
  auto it = graphs.find(name);
  // A marker string keeps a missing graph distinct from a graph without edges, and makes it show
  // up as a readable mismatch.
  if (it == graphs.end()) return {"<no graph>"};
  Strings edges = describe(it->second.to_edges_vec());
  std::sort(edges.begin(), edges.end());
  return edges;
}

// Puts expected texts in the same order as edges_of(), so tests can list edges in reading order.
// Repeats are kept, so two edges that differ only in bounds would appear as two equal lines and
// fail the comparison.
Strings sorted(Strings strings) {
  std::sort(strings.begin(), strings.end());
  return strings;
}

// Returns a copy of the first edge in walk order with this description. Bounds are not part of the
// description, so edges that differ only there cannot be told apart. A missing graph or edge
// throws, which gtest reports as a failure of the calling test.
Edge find_edge(const std::map<std::string, TypesGraph>& graphs, const std::string& name,
               const std::string& description) {
  for (const Edge& edge : graphs.at(name).to_edges_vec())
    if (describe(edge) == description) return edge;
  throw std::runtime_error("no edge " + description);
}

TEST(TypesBuilder, HeadColumnsAndEquation) {
  // P(x:) :- x == 1;
  auto graphs = build({rule("P", {{"x", var("x")}}, {unify(var("x"), num())})});
  EXPECT_EQ(edges_of(graphs, "P"),
            sorted(Strings{"Equality(PredicateAddressing(P.x), Variable(x))", "Equality(Variable(x), NumberLiteral)"}));
  // P(1, "a");
  graphs = build({rule("P", {{0, num()}, {1, str()}})});
  // Positional arguments become columns named col0, col1 and so on, while named ones keep their
  // name.
  EXPECT_EQ(edges_of(graphs, "P"), sorted(Strings{"Equality(PredicateAddressing(P.col0), NumberLiteral)",
                                                  "Equality(PredicateAddressing(P.col1), StringLiteral)"}));
}

TEST(TypesBuilder, CallsLinkArgumentsToColumns) {
  // Q(y:) :- y == 2 + 3;
  auto graphs = build({rule("Q", {{"y", var("y")}}, {unify(var("y"), op("+", num("2"), num("3")))})});
  // A call stands in the equation as its value node, bralix_value. Each argument then adds two
  // edges: an Equality to its column and a CallField from the value node to that column. Two
  // arguments give four edges, and the head and the equation bring the total to six. The literals
  // 2 and 3 have the same text, but their edges stay apart because the columns differ.
  EXPECT_EQ(edges_of(graphs, "Q"), sorted(Strings{
                                       "Equality(PredicateAddressing(Q.y), Variable(y))",
                                       "Equality(Variable(y), PredicateAddressing(+.bralix_value))",
                                       "Equality(NumberLiteral, PredicateAddressing(+.left))",
                                       "Equality(NumberLiteral, PredicateAddressing(+.right))",
                                       "CallField(PredicateAddressing(+.bralix_value), PredicateAddressing(+.left))",
                                       "CallField(PredicateAddressing(+.bralix_value), PredicateAddressing(+.right))",
                                   }));
  // The value of "+" starts with its built-in restriction.
  EXPECT_EQ(find_edge(graphs, "Q", "Equality(Variable(y), PredicateAddressing(+.bralix_value))").right.type(),
            Type::number());

  // Q(z:) :- P(a: z, 0: 1);  a body call links through the called predicate's columns.
  graphs = build({rule("Q", {{"z", var("z")}}, {predicate("P", {{"a", var("z")}, {0, num()}})})});
  // The result of a body call is not used, so P.bralix_value appears only as the source of the
  // CallField edges.
  EXPECT_EQ(edges_of(graphs, "Q"), sorted(Strings{
                                       "Equality(PredicateAddressing(Q.z), Variable(z))",
                                       "Equality(Variable(z), PredicateAddressing(P.a))",
                                       "CallField(PredicateAddressing(P.bralix_value), PredicateAddressing(P.a))",
                                       "CallField(PredicateAddressing(P.bralix_value), PredicateAddressing(P.col0))",
                                       "Equality(NumberLiteral, PredicateAddressing(P.col0))",
                                   }));
}

TEST(TypesBuilder, RulesShareNodesAndEdgesPerPredicate) {
  auto graphs = build({
      rule("P", {{"x", var("x")}}, {unify(var("x"), num())}),
      rule("P", {{"x", var("x")}}, {unify(var("x"), num())}),
      rule("R", {{"x", var("x")}}, {unify(var("x"), num())}),
      rule("@Engine", {{0, str("psql")}}),
  });
  // Four rules but three heads: both P rules go into one graph, and @Engine gets a graph like any
  // other predicate.
  ASSERT_EQ(graphs.size(), 3u);
  // This relies on both rules having the same bounds. Bounds belong to the edge key, so equal
  // edges from different source positions would both be kept.
  EXPECT_EQ(graphs.at("P").edge_count(), 2u);  // the second rule adds nothing new
  EXPECT_EQ(edges_of(graphs, "R"),
            sorted(Strings{"Equality(PredicateAddressing(R.x), Variable(x))", "Equality(Variable(x), NumberLiteral)"}));
  EXPECT_EQ(edges_of(graphs, "@Engine"), sorted(Strings{"Equality(PredicateAddressing(@Engine.col0), StringLiteral)"}));
}

TEST(TypesBuilder, SubscriptsRecordsListsAndInclusions) {
  // P(v: x.a) :- x in [1, 2], r == {b: x, a: "s"};
  auto graphs = build({rule(
      "P", {{"v", subscript(var("x"), "a")}},
      {include(list({num("1"), num("2")}), var("x")), unify(var("r"), record({{"b", var("x")}, {"a", str()}}))})});
  // The list is the left end of ListMember and the element the right end. A subscript also adds an
  // edge from the record to the addressed field, besides the head edge that uses its value.
  EXPECT_EQ(edges_of(graphs, "P"), sorted(Strings{
                                       "Equality(PredicateAddressing(P.v), SubscriptAddressingVariable(x).a)",
                                       "Subscript(Variable(x), SubscriptAddressingVariable(x).a)",
                                       "ListMember(ListLiteral[NumberLiteral, NumberLiteral], Variable(x))",
                                       "Equality(Variable(r), RecordLiteral(a: StringLiteral, b: Variable(x)))",
                                   }));
  EXPECT_EQ(find_edge(graphs, "P", "ListMember(ListLiteral[NumberLiteral, NumberLiteral], Variable(x))")
                .left.type()
                .to_string(),
            "[number]");
  // The field b stays any although x is a member of a number list: the builder only records that
  // relation and does not narrow types along it.
  EXPECT_EQ(find_edge(graphs, "P", "Equality(Variable(r), RecordLiteral(a: StringLiteral, b: Variable(x)))")
                .right.type()
                .to_string(),
            "{a: string, b: any}");
}

TEST(TypesBuilder, EachIfThenElseGetsItsOwnNode) {
  // P(a: if c then 1 else 2, b: if c then "x" else "y") :- c == true;
  auto graphs = build({rule("P",
                            {{"a", if_then_else(var("c"), num("1"), num("2"))},
                             {"b", if_then_else(op("<", var("c"), num()), str("x"), str("y"))}},
                            {unify(var("c"), boolean())})});
  // Both branches link to the if node, so the two number branches collapse into one edge, as do
  // the two string branches. The bare condition c adds no edge, while the "<" condition adds the
  // four edges of its call. With a single shared if node, columns a and b would be tied together,
  // number to string.
  EXPECT_EQ(edges_of(graphs, "P"), sorted(Strings{
                                       "Equality(PredicateAddressing(P.a), Variable(_IfNode0))",
                                       "Equality(Variable(_IfNode0), NumberLiteral)",
                                       "Equality(PredicateAddressing(P.b), Variable(_IfNode1))",
                                       "Equality(Variable(_IfNode1), StringLiteral)",
                                       "Equality(Variable(c), PredicateAddressing(<.left))",
                                       "Equality(Variable(c), BooleanLiteral)",
                                       "Equality(NumberLiteral, PredicateAddressing(<.right))",
                                       "CallField(PredicateAddressing(<.bralix_value), PredicateAddressing(<.left))",
                                       "CallField(PredicateAddressing(<.bralix_value), PredicateAddressing(<.right))",
                                   }));
}

TEST(TypesBuilder, AggregationsAndUnknownShapes) {
  // Q(n? Sum= x, c: <combine>, p: <predicate literal>) :- P(x:);
  Json head_field_aggregation =
      obj({{"field", "n"}, {"value", obj({{"aggregation", obj({{"expression", call("Sum", {{0, var("x")}})}})}})}});
  Json q = rule(
      "Q", {{"c", obj({{"combine", Json::object()}})}, {"p", literal("the_predicate", obj({{"predicate_name", "P"}}))}},
      {predicate("P", {{"x", var("x")}})});
  // An aggregated field has its value under "aggregation" instead of "expression", so it is built
  // by hand and appended after c and p.
  q.at("head").at("record").at("field_value").push(std::move(head_field_aggregation));
  // A field that is neither a name nor a position takes no part.
  q.at("head").at("record").at("field_value").push(obj({{"field", true}, {"value", obj({{"expression", num()}})}}));
  auto graphs = build({std::move(q)});
  // The combine and the predicate literal both become Variable(_unknown), so their columns still
  // get an edge. The aggregation is linked like an ordinary call to Sum. The field named true
  // leaves nothing behind: no NumberLiteral appears.
  EXPECT_EQ(edges_of(graphs, "Q"),
            sorted(Strings{
                "Equality(PredicateAddressing(Q.c), Variable(_unknown))",
                "Equality(PredicateAddressing(Q.p), Variable(_unknown))",
                "Equality(PredicateAddressing(Q.n), PredicateAddressing(Sum.bralix_value))",
                "Equality(Variable(x), PredicateAddressing(Sum.col0))",
                "Equality(Variable(x), PredicateAddressing(P.x))",
                "CallField(PredicateAddressing(Sum.bralix_value), PredicateAddressing(Sum.col0))",
                "CallField(PredicateAddressing(P.bralix_value), PredicateAddressing(P.x))",
            }));
}

TEST(TypesBuilder, CallIndexCountsCallSitesPerPredicate) {
  // Q(a: F(1), b: F(F(2))) :- P(), P();
  auto graphs = build({rule("Q", {{"a", call("F", {{0, num()}})}, {"b", call("F", {{0, call("F", {{0, num("2")}})}})}},
                            {predicate("P", {}), predicate("P", {{"u", num()}})})});
  // A node can occur on several edges, and the set reduces these to its distinct text and index
  // pairs.
  std::set<std::string> indices;
  for (const Edge& edge : graphs.at("Q").to_edges_vec()) {
    for (const Expression* end : {&edge.left, &edge.right}) {
      // Q's own head columns are skipped, as only the called predicates matter here.
      if (end->kind() == Expression::Kind::PredicateAddressing && end->predicate() != "Q")
        indices.insert(end->text() + "@" + std::to_string(end->call_index()));
    }
  }
  // Cached value nodes keep the index of their first call; columns carry the
  // index current when their call started (the nested call has not counted
  // itself yet). The argless P() adds no edge.
  EXPECT_EQ(indices, (std::set<std::string>{"PredicateAddressing(F.bralix_value)@0", "PredicateAddressing(F.col0)@0",
                                            "PredicateAddressing(F.col0)@1", "PredicateAddressing(P.bralix_value)@1",
                                            "PredicateAddressing(P.u)@1"}));
}

TEST(TypesBuilder, BoundsComeFromStartAndStop) {
  Json left = var("x");
  left.set("start", 4);
  left.set("stop", 5);
  Json argument = num();
  argument.set("start", 9);
  argument.set("stop", 12);
  Json sum = op("+", num(), argument);
  sum.set("start", 8);
  sum.set("stop", 10);
  auto graphs = build({rule("P", {}, {unify(left, sum)})});
  std::set<std::pair<std::string, Bounds>> bounds;
  for (const Edge& edge : graphs.at("P").to_edges_vec()) bounds.emplace(describe(edge), edge.bounds);
  // Both edges of an argument carry that argument's bounds, {9, 12} for the right operand and {0,
  // 0} for the one without a position. The equation edge runs from 4, the start of its left side,
  // to 12, where the argument stops, although the sum node itself stops at 10.
  EXPECT_EQ(bounds, (std::set<std::pair<std::string, Bounds>>{
                        {"Equality(Variable(x), PredicateAddressing(+.bralix_value))", {4, 12}},
                        {"Equality(NumberLiteral, PredicateAddressing(+.left))", {0, 0}},
                        {"Equality(NumberLiteral, PredicateAddressing(+.right))", {9, 12}},
                        {"CallField(PredicateAddressing(+.bralix_value), PredicateAddressing(+.left))", {0, 0}},
                        {"CallField(PredicateAddressing(+.bralix_value), PredicateAddressing(+.right))", {9, 12}},
                    }));
  // A null pointer counts as a node without a position.
  EXPECT_EQ(get_bounds_from_value(nullptr), (Bounds{0, 0}));
  EXPECT_EQ(get_bounds_from_value(&left), (Bounds{4, 5}));
  Json text_bounds = obj({{"start", "4"}});
  // Here start is text and stop is absent; the result is {0, 0} and not an error.
  EXPECT_EQ(get_bounds_from_value(&text_bounds), (Bounds{0, 0}));
}

// Covers a rule without a head, a head whose name is a number, and a program without rules. Such
// trees stop the run, unlike the odd head field in the aggregation test, which is merely skipped.
TEST(TypesBuilder, BrokenTreesAreInternalErrors) {
  TypesGraphBuilder builder;
  EXPECT_THROW(builder.run(program({obj({{"full_text", "x"}})})), InternalError);
  Json nameless = rule("P", {});
  nameless.at("head").set("predicate_name", 3);
  EXPECT_THROW(builder.run(program({nameless})), InternalError);
  EXPECT_THROW(builder.run(Json::object()), InternalError);
}

TEST(TypesBuilder, RunStartsAfresh) {
  TypesGraphBuilder builder;
  Json p = program({rule("P", {{"a", if_then_else(boolean(), num(), num())}})});
  auto first = builder.run(p);
  // The same builder is used again on purpose. An if counter carried over would name the node
  // _IfNode1 this time, and graphs left from the first run would add edges to the second result.
  auto second = builder.run(p);
  EXPECT_EQ(edges_of(first, "P"), edges_of(second, "P"));
  EXPECT_EQ(edges_of(second, "P"), sorted(Strings{"Equality(PredicateAddressing(P.a), Variable(_IfNode0))",
                                                  "Equality(Variable(_IfNode0), NumberLiteral)"}));
}

}  // namespace
}  // namespace velorin::compiler::type_inference
