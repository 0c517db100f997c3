// Type inference: narrowing along edges, the pass limit, column types and
// the entry point used by program construction.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../parser/tree_shape.h"
#include "types_trees.h"
#include "velorin/common/compile_error.h"
#include "velorin/compiler/types/builder.h"
#include "velorin/compiler/types/inference.h"

namespace velorin::compiler::type_inference {
namespace {

using namespace trees;  // NOLINT
using Columns = std::map<std::string, std::string>;

// Column name -> type text of every predicate the type checker reports.
std::map<std::string, Columns> column_types(const JsonArray& rules) {
  std::map<std::string, Columns> out;
  for (const auto& [name, columns] : run_typechecker(JsonArray(rules)))
    for (const auto& [column, type] : columns) out[name][column] = type.to_string();
  return out;
}

std::string type_error(const JsonArray& rules) {
  try {
    run_typechecker(JsonArray(rules));
  } catch (const CompileError& error) {
    EXPECT_EQ(error.rule_text, "");
    return error.message;
  }
  return "<no error>";
}

TEST(TypesInference, ColumnTypesFromBuiltIns) {
  // Q(y: a + b) :- P(a:, b:);
  EXPECT_EQ(column_types(
                {rule("Q", {{"y", op("+", var("a"), var("b"))}}, {predicate("P", {{"a", var("a")}, {"b", var("b")}})})})
                .at("Q"),
            (Columns{{"y", "number"}}));
  // Q(s: x ++ "!") :- P(x:);
  EXPECT_EQ(
      column_types({rule("Q", {{"s", op("++", var("x"), str("!"))}}, {predicate("P", {{"x", var("x")}})})}).at("Q"),
      (Columns{{"s", "string"}}));
  // P(b: 1 < 2);
  EXPECT_EQ(column_types({rule("P", {{"b", op("<", num("1"), num("2"))}})}).at("P"), (Columns{{"b", "bool"}}));
  // P(r: Range(5));
  EXPECT_EQ(column_types({rule("P", {{"r", call("Range", {{0, num("5")}})}})}).at("P"), (Columns{{"r", "[number]"}}));
  // P(n: Num(x), s: Str(x)) :- Q(x:);
  EXPECT_EQ(column_types({rule("P", {{"n", call("Num", {{0, var("x")}})}, {"s", call("Str", {{0, var("x")}})}},
                               {predicate("Q", {{"x", var("x")}})})})
                .at("P"),
            (Columns{{"n", "number"}, {"s", "string"}}));
}

TEST(TypesInference, TypesStayOnTheirEdge) {
  // Every edge narrows its own copies: the number of the body equation never
  // reaches the head edge's copy of x.
  // P(x:) :- x == 1;
  EXPECT_EQ(column_types({rule("P", {{"x", var("x")}}, {unify(var("x"), num())})}).at("P"), (Columns{{"x", "any"}}));
  // P(r:) :- r == Range(5);
  EXPECT_EQ(column_types({rule("P", {{"r", var("r")}}, {unify(var("r"), call("Range", {{0, num("5")}}))})}).at("P"),
            (Columns{{"r", "any"}}));
  // P(x: 1);
  EXPECT_EQ(column_types({rule("P", {{"x", num()}})}).at("P"), (Columns{{"x", "number"}}));
}

TEST(TypesInference, Mismatches) {
  struct Case {
    const char* program;
    JsonArray rules;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"P(x:) :- x == 1 + \"a\"",
       {rule("P", {{"x", var("x")}}, {unify(var("x"), op("+", num(), str()))})},
       "Type inference error: Type mismatch: cannot match number with string at (0, 0)"},
      {"P(x: \"a\" ++ 1)",
       {rule("P", {{"x", op("++", str(), num())}})},
       "Type inference error: Type mismatch: cannot match number with string at (0, 0)"},
      {"P(x: true < 1)",
       {rule("P", {{"x", op("<", boolean(), num())}})},
       "Type inference error: Type mismatch: cannot match bool with atomic at (0, 0)"},
      {"P(x: Range([1]))",
       {rule("P", {{"x", call("Range", {{0, list({num()})}})}})},
       "Type inference error: Type mismatch: cannot match number with [number] at (0, 0)"},
      {"P(x:) :- x in 1",
       {rule("P", {{"x", var("x")}}, {include(num(), var("x"))})},
       "Type inference error: Type mismatch: cannot match number with any at (0, 0)"},
      {"P(x:) :- \"a\" in [1]",
       {rule("P", {{"x", var("x")}}, {include(list({num()}), str())})},
       "Type inference error: Type mismatch: cannot match number with string at (0, 0)"},
      {"P(x: {a: 1} + 1)",
       {rule("P", {{"x", op("+", record({{"a", num()}}), num())}})},
       "Type inference error: Type mismatch: cannot match number with {a: number} at (0, 0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(type_error(c.rules), c.message) << c.program;
  // Comparison operands only need to be atomic: P(x:) :- x > "a";
  EXPECT_EQ(
      column_types({rule("P", {{"x", var("x")}}, {predicate(">", {{"left", var("x")}, {"right", str()}})})}).at("P"),
      (Columns{{"x", "any"}}));
}

TEST(TypesInference, ErrorBoundsComeFromTheTree) {
  Json text = str();
  text.set("start", 14);
  text.set("stop", 17);
  EXPECT_EQ(type_error({rule("P", {{"x", op("+", num(), text)}})}),
            "Type inference error: Type mismatch: cannot match number with string at (14, 17)");
}

TEST(TypesInference, FirstErrorFollowsPredicateNameOrder) {
  // Two faulty predicates: the one whose name sorts first is reported, every
  // run, whatever the rule order.
  const Json bool_plus = rule("B", {{"x", op("+", boolean(), num())}});
  const Json list_less = rule("L", {{"x", op("<", list({num()}), num())}});
  const char* bool_error = "Type inference error: Type mismatch: cannot match bool with number at (0, 0)";
  EXPECT_EQ(type_error({bool_plus, list_less}), bool_error);
  EXPECT_EQ(type_error({list_less, bool_plus}), bool_error);
  Json renamed = list_less;
  renamed.at("head").set("predicate_name", "A");
  EXPECT_EQ(type_error({bool_plus, renamed}),
            "Type inference error: Type mismatch: cannot match atomic with [number] at (0, 0)");
}

TypeInference infer_program(JsonArray rules) {
  TypesGraphBuilder builder;
  TypeInference inference(builder.run(program(std::move(rules))));
  std::optional<TypeInferenceError> error = inference.infer();
  EXPECT_FALSE(error.has_value()) << error->to_string();
  return inference;
}

TEST(TypesInference, PassesRunToAFixedPointOrTheLimit) {
  // P(x:) :- Q(x:);  nothing to narrow: one pass.
  EXPECT_EQ(infer_program({rule("P", {{"x", var("x")}}, {predicate("Q", {{"x", var("x")}})})}).passes(), 1);
  // P(x:) :- x == 1;  one narrowing pass, one pass to see nothing changes.
  EXPECT_EQ(infer_program({rule("P", {{"x", var("x")}}, {unify(var("x"), num())})}).passes(), 2);
  // P(x:) :- Q(x:), null == 1;  the null literal cannot take the number, so
  // the edge reports a change on every pass; the limit ends it, not an error.
  TypeInference endless =
      infer_program({rule("P", {{"x", var("x")}}, {predicate("Q", {{"x", var("x")}}), unify(null(), num())})});
  EXPECT_EQ(endless.passes(), kMaxInferencePasses);
  EXPECT_EQ(endless.passes(), 1000);
  EXPECT_EQ(endless.get_predicate_types("P").at("x"), Type::any());
  EXPECT_NO_THROW(run_typechecker(JsonArray{rule("P", {{"x", var("x")}}, {unify(null(), num())})}));
  // No edges at all.
  TypeInference empty{std::map<std::string, TypesGraph>{}};
  EXPECT_FALSE(empty.infer().has_value());
  EXPECT_EQ(empty.passes(), 0);
}

// The type of one end of the edge that `description` names.
Type end_type(const TypeInference& inference, const std::string& description, bool right) {
  for (const auto& [name, edge] : inference.edges())
    if (describe(edge) == description) return right ? edge.right.type() : edge.left.type();
  ADD_FAILURE() << "no edge " << description;
  return Type::any();
}

TEST(TypesInference, ListMembership) {
  // P(x:) :- x in [1, 2], y in z;
  TypeInference inference = infer_program(
      {rule("P", {{"x", var("x")}}, {include(list({num("1"), num("2")}), var("x")), include(var("z"), var("y"))})});
  EXPECT_EQ(end_type(inference, "ListMember(ListLiteral[NumberLiteral, NumberLiteral], Variable(x))", true),
            Type::number());
  EXPECT_EQ(end_type(inference, "ListMember(Variable(z), Variable(y))", false), Type::list(Type::any()));
  EXPECT_EQ(inference.passes(), 2);
}

TEST(TypesInference, SubscriptsGrowOpenRecords) {
  // P(v:) :- v == x.a, w == x.b;
  TypeInference inference = infer_program({rule(
      "P", {{"v", var("v")}}, {unify(var("v"), subscript(var("x"), "a")), unify(var("w"), subscript(var("x"), "b"))})});
  const Type a = end_type(inference, "Subscript(Variable(x), SubscriptAddressingVariable(x).a)", false);
  EXPECT_EQ(a.to_string(), "{a: any}");
  EXPECT_TRUE(a.is_open());
  EXPECT_EQ(end_type(inference, "Subscript(Variable(x), SubscriptAddressingVariable(x).b)", false).to_string(),
            "{b: any}");
  EXPECT_EQ(inference.passes(), 3);  // open record first, the field on the next pass
}

TEST(TypesInference, SubscriptRuleOnTypedEnds) {
  // One Subscript edge between a typed record and a typed field addressing.
  auto run_edge = [](Type record, Type field) -> std::string {
    Expression left = Expression::variable("r");
    left.set_type(std::move(record));
    Expression right = Expression::subscript_addressing(Expression::variable("r"), "a");
    right.set_type(std::move(field));
    TypesGraph graph;
    graph.connect(Edge(EdgeKind::Subscript, std::move(left), std::move(right), {2, 5}));
    TypeInference inference(std::map<std::string, TypesGraph>{{"P", std::move(graph)}});
    if (std::optional<TypeInferenceError> error = inference.infer()) return "error: " + error->to_string();
    const Edge& edge = inference.edges().front().second;
    EXPECT_EQ(edge.right.type(), field);  // the field addressing itself is never narrowed here
    const Type& result = edge.left.type();
    return result.to_string() + (result.is_record() ? (result.is_open() ? " open" : " closed") : "");
  };
  EXPECT_EQ(run_edge(Type::closed_record({{"a", Type::atomic()}}), Type::number()), "{a: number} closed");
  EXPECT_EQ(run_edge(Type::open_record({{"a", Type::atomic()}}), Type::string()), "{a: string} open");
  // A missing field is added even to a closed record.
  EXPECT_EQ(run_edge(Type::closed_record({{"b", Type::boolean()}}), Type::string()), "{a: string, b: bool} closed");
  EXPECT_EQ(run_edge(Type::closed_record({{"a", Type::number()}}), Type::string()),
            "error: Type mismatch: cannot match number with string at (2, 5)");
  // Anything but a record or Any in the record position is left alone.
  EXPECT_EQ(run_edge(Type::number(), Type::string()), "number");
  EXPECT_EQ(run_edge(Type::list(Type::any()), Type::string()), "[any]");
}

TEST(TypesInference, LastCopyOfAColumnWinsInGraphNameOrder) {
  // P(x: 1);  plus a caller of P. Column nodes of P also sit in the caller's
  // graph (unnarrowed there), and graphs are flattened by name.
  auto types_of_p = [](const char* caller) {
    TypeInference inference = infer_program(
        {rule("P", {{"x", num()}}), rule(caller, {{"y", var("y")}}, {predicate("P", {{"x", var("y")}})})});
    Columns out;
    for (const auto& [column, type] : inference.get_predicate_types("P")) out[column] = type.to_string();
    return out;
  };
  EXPECT_EQ(types_of_p("A"), (Columns{{"bralix_value", "any"}, {"x", "number"}}));
  EXPECT_EQ(types_of_p("Z"), (Columns{{"bralix_value", "any"}, {"x", "any"}}));
  EXPECT_TRUE(infer_program({rule("P", {{"x", num()}})}).get_predicate_types("Nowhere").empty());
}

TEST(TypesInference, TypecheckerReportsDefinedPredicatesWithColumns) {
  const JsonArray rules = {
      rule("@Engine", {{0, str("psql")}}), rule("P", {{"x", num()}}),
      rule("P", {{"x", num()}, {"s", op("++", str(), str())}}),
      rule("R", {}, {predicate("Z", {})}),  // no columns anywhere
  };
  const std::map<std::string, Columns> expected = {{"P", {{"s", "string"}, {"x", "number"}}}};
  EXPECT_EQ(column_types(rules), expected);
  std::vector<std::pair<std::string, Json>> named;
  for (const Json& rule : rules) named.emplace_back(std::string(rule.at("head").at("predicate_name").as_str()), rule);
  PredicateTypes from_named = run_typechecker(named);
  ASSERT_EQ(from_named.size(), 1u);
  EXPECT_EQ(from_named.at("P").at("s"), Type::string());
  EXPECT_EQ(from_named.at("P").at("x"), Type::number());
}

std::vector<const Json*> pointers(const JsonArray& rules) {
  std::vector<const Json*> out;
  for (const Json& rule : rules) out.push_back(&rule);
  return out;
}

std::string outcome(const std::function<PredicateTypes()>& run) {
  try {
    std::string text;
    for (const auto& [name, columns] : run())
      for (const auto& [column, type] : columns) text += name + "." + column + ":" + type.to_string() + " ";
    return text;
  } catch (const CompileError& error) {
    return "error: " + error.message;
  }
}

TEST(TypesInference, FixedRulesInferredOnceAnswerAsTogether) {
  // Library-like rules whose inference is kept and merged with each program's.
  const JsonArray fixed = {
      rule("Lib", {{"a", num()}, {"b", var("y")}}, {predicate("Base", {{"y", var("y")}})}),
      rule("Base", {{"y", str()}}),
  };
  const std::optional<GraphMentions> mentions = fixed_rules_mentions(pointers(fixed));
  ASSERT_TRUE(mentions.has_value());
  const std::vector<JsonArray> programs = {
      // Reads fixed predicates: their columns are mentioned in both parts.
      {rule("P", {{"x", var("x")}}, {predicate("Lib", {{"a", var("x")}})}),
       rule("Z", {{"x", var("x")}}, {predicate("Base", {{"y", var("x")}})})},
      // Shares a head with the fixed rules: everything is inferred together.
      {rule("Lib", {{"a", str()}})},
      // A mismatch in the program's own rules.
      {rule("Q", {{"x", num()}}), rule("R", {}, {unify(num(), str())})},
      {},
  };
  for (const JsonArray& own : programs) {
    JsonArray all(own);
    all.insert(all.end(), fixed.begin(), fixed.end());
    EXPECT_EQ(outcome([&] { return run_typechecker(pointers(own), pointers(fixed), &*mentions); }),
              outcome([&] { return run_typechecker(JsonArray(all)); }));
    // The layered answer makes an entry when it is first asked for: the same
    // as the merged map's, and found again as it was made.
    PredicateTypes merged;
    try {
      merged = run_typechecker(JsonArray(all));
    } catch (const CompileError&) {
      continue;
    }
    const LayeredTypes layered = run_layered_typechecker(pointers(own), pointers(fixed), &*mentions);
    for (const auto& [name, columns] : merged) {
      const LayeredTypes::Entry* entry = layered.find(name);
      ASSERT_NE(entry, layered.end()) << name;
      EXPECT_EQ(entry->first, name);
      EXPECT_EQ(entry->second, columns) << name;
      EXPECT_EQ(layered.find(name), entry);
    }
    EXPECT_EQ(layered.find("Nowhere"), layered.end());
  }
}

// [[[...[1]...]]] with `depth` brackets, built bottom-up without copies.
Json nested_list(int depth) {
  Json node = num();
  for (int i = 0; i < depth; ++i) {
    JsonArray elements;
    elements.push_back(std::move(node));
    Json the_list = Json::object();
    the_list.set("element", Json(std::move(elements)));
    Json literal_node = Json::object();
    literal_node.set("the_list", std::move(the_list));
    node = Json::object();
    node.set("literal", std::move(literal_node));
  }
  return node;
}

// x.a.a...a with `depth` subscripts.
Json subscript_chain(int depth) {
  Json node = var("x");
  for (int i = 0; i < depth; ++i) {
    Json symbol = obj({{"literal", obj({{"the_symbol", obj({{"symbol", "a"}})}})}});
    Json inner = Json::object();
    inner.set("record", std::move(node));
    inner.set("subscript", std::move(symbol));
    node = Json::object();
    node.set("subscript", std::move(inner));
  }
  return node;
}

// A fact `name(column: value)`, moving the value in (deep trees are not
// copied).
Json fact(const char* name, const char* column, Json value) {
  Json node = rule(name, {});
  Json expression = Json::object();
  expression.set("expression", std::move(value));
  Json entry = Json::object();
  entry.set("field", column);
  entry.set("value", std::move(expression));
  node.at("head").at("record").at("field_value").push(std::move(entry));
  return node;
}

TEST(TypesInference, DeeplyNestedExpressions) {
  // As deep as the parser lets expressions nest. Node identities must not
  // cost the square of the depth (the texts would: x.a.a... repeats x.a).
  // Conversion recurses once per level: on the module's own call stack, as
  // every call runs, rather than the test's main thread, whose 8 MB a
  // sanitizer build's larger frames nearly fill at this depth.
  parser::testing::run_with_stack(size_t{256} << 20, [] {
    const int depth = 3000;
    JsonArray rules;
    rules.push_back(fact("P", "l", nested_list(depth)));
    rules.push_back(fact("Q", "v", subscript_chain(depth)));
    PredicateTypes types = run_typechecker(rules);
    EXPECT_EQ(types.at("P").at("l").to_string(), std::string(depth, '[') + "number" + std::string(depth, ']'));
    EXPECT_EQ(types.at("Q").at("v"), Type::any());
  });
}

}  // namespace
}  // namespace velorin::compiler::type_inference
