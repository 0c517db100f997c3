// The compact graphs and inference behind run_typechecker against the
// Expression-based builder and TypeInference: same edges in the same order,
// same column types, same first error, also when a library is merged in.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "types_trees.h"
#include "velorin/common/compile_error.h"
#include "velorin/compiler/dialects/library.h"
#include "velorin/compiler/recursion.h"
#include "velorin/compiler/types/builder.h"
#include "velorin/compiler/types/flat_graphs.h"
#include "velorin/compiler/types/inference.h"
#include "velorin/parser/parse.h"

namespace velorin::compiler::type_inference {
namespace {

using trees::describe;
using trees::kind_name;

// The canonical text of a compact node (test inputs nest shallowly).
std::string text(const FlatGraphs& graphs, uint32_t id) {
  // The id indexes the node table of these graphs, so an id from another FlatGraphs would name a
  // different node.
  const FlatGraphs::Node& node = graphs.nodes()[id];
  const auto sym = [&](uint32_t s) { return std::string(graphs.symbol(s)); };
  // Nodes share one children array. This node's part starts at first and is count entries long;
  // only the list and record cases below read it.
  const uint32_t* children = graphs.children().data() + node.first;
  using Kind = Expression::Kind;
  switch (node.kind) {
    case Kind::PredicateAddressing: return "PredicateAddressing(" + sym(node.a) + "." + sym(node.b) + ")";
    // Here a is a node id, not a symbol, so it needs the recursive call, while b is a symbol as in
    // the case above. For x.a the text is SubscriptAddressingVariable(x).a, the form describe
    // gives.
    case Kind::SubscriptAddressing: return "SubscriptAddressing" + text(graphs, node.a) + "." + sym(node.b);
    case Kind::Variable: return "Variable(" + sym(node.a) + ")";
    // Literals print without their value, so the comparison sees a change of kind but not 1 turned
    // into 2.
    case Kind::StringLiteral: return "StringLiteral";
    case Kind::NumberLiteral: return "NumberLiteral";
    case Kind::BooleanLiteral: return "BooleanLiteral";
    case Kind::NullLiteral: return "NullLiteral";
    case Kind::ListLiteral: {
      std::string out = "ListLiteral[";
      for (uint32_t i = 0; i < node.count; ++i) out += (i > 0 ? ", " : "") + text(graphs, children[i]);
      return out + "]";
    }
    case Kind::RecordLiteral: {
      std::string out = "RecordLiteral(";
      // A record's children alternate between field symbol and value node, and count covers both.
      // Two fields give a count of 4 and the steps i = 0 and i = 2.
      for (uint32_t i = 0; i < node.count; i += 2)
        out += (i > 0 ? ", " : "") + sym(children[i]) + ": " + text(graphs, children[i + 1]);
      return out + ")";
    }
  }
  return "?";
}

// The pointers borrow from the array, so it must outlive them and must not grow or be moved from
// while they are in use.
std::vector<const Json*> pointers(const JsonArray& rules) {
  std::vector<const Json*> out;
  for (const Json& rule : rules) out.push_back(&rule);
  return out;
}

// Success and failure both become one string, so a single comparison covers types and messages. A
// number column x of P gives "P.x:number "; a predicate without columns leaves no trace.
// Exceptions other than CompileError pass through and fail the test.
std::string outcome(const std::function<PredicateTypes()>& run) {
  try {
    std::string out;
    for (const auto& [name, columns] : run())
      for (const auto& [column, type] : columns) out += name + "." + column + ":" + type.to_string() + " ";
    return out;
  } catch (const CompileError& error) {
    return "error: " + error.message;
  }
}

// Builder, TypeInference and get_predicate_types, as program construction
// once ran them.
PredicateTypes reference_types(const std::vector<const Json*>& rules) {
  TypesGraphBuilder builder;
  TypeInference inference(builder.run_rules(rules));
  // infer() must run before types are asked for, since it does the narrowing. It returns its error
  // instead of throwing, so the error is wrapped here with the prefix run_typechecker uses;
  // otherwise the failing programs would differ in text alone.
  if (std::optional<TypeInferenceError> error = inference.infer())
    throw CompileError("Type inference error: " + error->to_string());
  PredicateTypes result;
  for (const Json* rule : rules) {
    std::string name(rule->at("head").at("predicate_name").as_str());
    // Names with @ are directives and get no entry. A predicate with several rules is stored at
    // its first one, as its types come from the whole inference and not from a single rule.
    if (name.starts_with('@') || result.count(name)) continue;
    ColumnTypes types = inference.get_predicate_types(name);
    if (!types.empty()) result.emplace(name, std::move(types));
  }
  return result;
}

// A file of the repository, found from this test's own path.
std::string read(const std::string& relative) {
  std::string root = __FILE__;
  // The last match is taken, so a checkout under a directory that itself contains tests/cpp/ still
  // works. The slash before tests stays: /src/tests/cpp/compiler/x.cc gives /src/.
  root = root.substr(0, root.rfind("tests/cpp/"));
  std::ifstream in(root + relative);
  std::stringstream text;
  // A file that cannot be opened yields an empty string here rather than an error; sources()
  // checks for that.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> sources() {
  // The programs mix valid and faulty ones. The second fails on 1 + "a", so error texts are
  // compared too. The one with null == 1 reports a change on every pass and ends only at the pass
  // limit.
  std::vector<std::string> out = {
      "Q(y: a + b) :- P(a:, b:);",
      "P(x:) :- x == 1 + \"a\";",
      "P(l: [1, [2]], e: [], r: {b: \"x\", a: [true], b: 1}) :- Q(r:), r.a == x, x in l, y == r.b.c;",
      "P(x: if a > 1 then Str(a) else \"n\", y: if b then 1 else 2) :- Q(a:, b:), a == Num(b);",
      "P(x:) :- Q(x:), null == 1; R(y:) :- P(x: y), y == [1];",
      "F(x) = x + 1; G(y: F(F(2)), z: F(3)) :- H(y:), y == z; G(y: 1, z: 2);",
      "A(x:) :- B(x:); B(x: 1); C(x:) :- A(x:), B(x:); @Engine(\"psql\");",
      "P(x:) :- x in Range(3), y == x ++ \"a\";",
      "P(s? Sum= x, m? Max= y) distinct :- Q(x:, y:), y > 2;",
  };
  for (const char* file :
       {"examples/family.bx", "examples/reachability.bx", "examples/sales.bx", "bench/programs/realistic.bx"})
    out.push_back(read(file));
  // An unreadable file would become an empty program, on which both sides agree without testing
  // anything. EXPECT is used because ASSERT needs a function that returns void.
  for (const std::string& text : out) EXPECT_FALSE(text.empty());
  return out;
}

TEST(TypesFlat, SameEdgesTypesAndErrorsAsTheReference) {
  for (const std::string& source : sources()) {
    const Json program = parser::parse_file(source, std::nullopt, {});
    // These point into program, which therefore has to stay alive and unchanged for the rest of
    // the loop body.
    const std::vector<const Json*> rules = pointers(program.at("rule").as_array());

    TypesGraphBuilder builder;
    // infer() is not called on this object, so the types listed below are the starting types of
    // the edges, before narrowing.
    const TypeInference reference(builder.run_rules(rules));
    std::vector<std::string> expected;
    for (const auto& [graph, edge] : reference.edges())
      expected.push_back(graph + " " + describe(edge) + " " + edge.left.type().to_string() + " " +
                         edge.right.type().to_string());
    const FlatGraphs flat(rules);
    std::vector<std::string> actual;
    // The graph name takes two lookups: edge.graph indexes graph_names(), and the entry found
    // there is a symbol id.
    for (const FlatGraphs::FlatEdge& edge : flat.edges())
      actual.push_back(std::string(flat.symbol(flat.graph_names()[edge.graph])) + " " + kind_name(edge.kind) + "(" +
                       text(flat, edge.left) + ", " + text(flat, edge.right) + ") " +
                       flat.nodes()[edge.left].type.to_string() + " " + flat.nodes()[edge.right].type.to_string());
    // Comparing whole vectors also catches a missing, extra or reordered edge. Order matters
    // because it decides which error is met first.
    EXPECT_EQ(actual, expected) << source;

    EXPECT_EQ(outcome([&] { return run_typechecker(rules); }), outcome([&] { return reference_types(rules); }))
        << source;
  }
}

TEST(TypesFlat, EngineLibrariesMergeAsOneRun) {
  for (const char* engine : {"bigquery", "databricks", "duckdb", "presto", "psql", "sqlite", "trino"}) {
    const Json library = parser::parse_file(dialects::library_program(engine), std::nullopt, {});
    const std::vector<const Json*> fixed = pointers(library.at("rule").as_array());
    // Computed once per engine and then used for every source, so a merge that depended on the
    // previous program would show up here.
    const std::optional<GraphMentions> mentions = fixed_rules_mentions(fixed);
    // The assertion has to stop the test, since the optional is dereferenced below.
    ASSERT_TRUE(mentions.has_value()) << engine;
    for (const std::string& source : sources()) {
      const Json program = parser::parse_file(source, std::nullopt, {});
      const std::vector<const Json*> own = pointers(program.at("rule").as_array());
      // The reference gets the program's rules first and the library's after them, as one plain
      // rule set with no merging.
      std::vector<const Json*> all(own);
      all.insert(all.end(), fixed.begin(), fixed.end());
      EXPECT_EQ(outcome([&] { return run_typechecker(own, fixed, &*mentions); }),
                outcome([&] { return reference_types(all); }))
          << engine << ": " << source;
    }
  }
}


// The edges of a rule set as text: graph, kind, both ends and their types.
std::vector<std::string> edge_texts(const FlatGraphs& flat) {
  // Unlike the edge lines of the first test, these end with the source bounds, such as 14-17, so a
  // copy that carries the wrong error position is caught.
  std::vector<std::string> out;
  for (const FlatGraphs::FlatEdge& edge : flat.edges())
    out.push_back(std::string(flat.symbol(flat.graph_names()[edge.graph])) + " " + kind_name(edge.kind) + "(" +
                  text(flat, edge.left) + ", " + text(flat, edge.right) + ") " +
                  flat.nodes()[edge.left].type.to_string() + " " + flat.nodes()[edge.right].type.to_string() + " " +
                  std::to_string(edge.bounds.first) + "-" + std::to_string(edge.bounds.second));
  return out;
}

// Copies that functor applications and recursion unfolding make are typed
// from their sources: same edges, types and first error as converting them.
// The cases include sources that must be converted all the same (an
// if-then-else, two predicates renamed into one, a rename to a built-in),
// and graphs of copies that walk as their sources' graph, or not.
TEST(TypesFlat, CopiesTypedFromTheirSourcesAsIfConverted) {
  // Neighbouring string literals without a comma form one program. In the second, O := F(A: B, E:
  // B) turns both A and E into B; the third has the if-then-else; in the fifth, Str becomes the
  // built-in Num.
  const std::vector<std::string> programs = {
      "E(a: 1, b: 2); P(x:, y:) distinct :- E(a: x, b: y);"
      "P(x:, y:) distinct :- P(x:, y: z), E(a: z, b: y); @Recursive(P, 4);",
      "A(x: 1); B(x: 2); F(x:, r: {p: x, q: [x, y]}, s: r.p) :- A(x:), E(y:); E(y: 3);"
      "G(x:, t: rec.p) :- F(x:, r: rec); M := G(A: B); O := F(A: B, E: B);",
      "A(x: 1); F(x:, k: if x == 1 then 2 else 3) :- A(x:), B(x:); B(x: 2); M := F(A: C); C(x: 4);",
      "A(x: 1); B(x: \"s\"); F(x:, y:) :- A(x:), B(x: y); M := F(A: B);",
      "F(x:, y: Str(x), z: x + 1) :- Arg(x:); A(x: \"q\"); M := F(Arg: A, Str: Num);",
      "N(x: 1); P(x:, y: [x, x + 1]) distinct :- N(x:); P(x: x + 1, y: [x]) distinct :- P(x:), x < 5;"
      "@Recursive(P, 3);",
      "E(a: 1, b: 2); P(x:, y:) distinct :- E(a: x, b: y); P(x:, y:) distinct :- P(x:, y: z), Q(x: z, y:);"
      "Q(x:, y:) distinct :- P(x:, y:), E(a: x, b: y); Q(x:, y:) distinct :- E(a: x, b: y); @Recursive(P, 40);",
      // A graph of copies walks as its sources' graph only while the copies
      // keep distinct nodes distinct: here A.x and B.x of F become one in M.
      "A(x: 1, z: 2); B(x: 2, z: 3); C(x: 3, z: 4); F(x:, y:) :- A(x:, z: y), x > 0;"
      "F(x:, y:) :- B(x: y, z: x), y > 0; M := F(A: B); N := F(A: C);",
      read("bench/programs/realistic.bx"),
  };
  size_t copied = 0;
  for (const std::string& source : programs) {
    Json program = parser::parse_file(source, std::nullopt, {});
    // The rule array is moved out of program, so from here on the rules are read from made.
    MakeResult made = unfold_recursion_and_make(std::move(program.at("rule").as_array_mut()), "duckdb");
    const std::vector<const Json*> rules = pointers(made.rules);
    std::vector<FlatGraphs::Copy> copies(rules.size());
    // copies runs parallel to rules: the slot of a copied rule names its source's index, and the
    // other slots keep their default. The renames pointer is borrowed, so made must outlive both
    // checks below.
    for (const CopiedRule& copy : made.copied)
      copies[copy.copy] = {static_cast<uint32_t>(copy.source), copy.renames.get()};
    copied += made.copied.size();
    // The left side may type copies from their sources, while the right side is given no copies
    // and converts each rule itself.
    EXPECT_EQ(edge_texts(FlatGraphs(rules, &copies)), edge_texts(FlatGraphs(rules))) << source;
    EXPECT_EQ(outcome([&] { return run_typechecker(rules, &copies); }), outcome([&] { return run_typechecker(rules); }))
        << source;
  }
  // Without copied rules both sides would take the same path and agree trivially, so the total
  // over all programs has to show that enough copies were made.
  EXPECT_GT(copied, 40u);
}

}  // namespace
}  // namespace velorin::compiler::type_inference
