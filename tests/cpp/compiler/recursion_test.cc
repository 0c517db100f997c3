// Recursion unfolding: settings, components, the three strategies and the
// statements they generate, and the unfolded program through functor expansion.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velorin/common/compile_error.h"
#include "velorin/common/warnings.h"
#include "velorin/compiler/functors.h"
#include "velorin/compiler/recursion.h"
#include "velorin/parser/parse.h"

namespace velorin::compiler {
namespace {

JsonArray program(std::string_view text) {
  Json tree = parser::parse_file(text, std::nullopt, {});
  return tree.at("rule").as_array();
}

// "Head :- A, B" with the predicates of the body's predicate conjuncts.
std::string sketch(const Json& rule) {
  std::string out(head_name(rule));
  const Json* body = rule.get("body");
  if (body == nullptr) return out;
  std::string reads;
  for (const Json& conjunct : body->at("conjunction").at("conjunct").as_array()) {
    const Json* predicate = conjunct.get("predicate");
    if (predicate == nullptr) continue;
    if (!reads.empty()) reads += ", ";
    reads += std::string(predicate->at("predicate_name").as_str());
  }
  return out + " :- " + reads;
}

std::vector<std::string> sketches(const JsonArray& rules, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count && i < rules.size(); ++i) out.push_back(sketch(rules[i]));
  return out;
}

// Statement texts of the rules from index `from` on: what unfolding generated.
std::vector<std::string> generated(const JsonArray& rules, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < rules.size(); ++i) out.emplace_back(rules[i].at("full_text").as_str());
  return out;
}

// The predicate named by an annotation's positional argument.
std::string predicate_argument(const Json& annotation, size_t index = 0) {
  const Json& field = annotation.at("head").at("record").at("field_value").as_array().at(index);
  return std::string(
      field.at("value").at("expression").at("literal").at("the_predicate").at("predicate_name").as_str());
}

class SilenceWarnings {
 public:
  SilenceWarnings() { previous_ = set_warning_sink([](std::string_view) {}); }
  ~SilenceWarnings() { set_warning_sink(std::move(previous_)); }

 private:
  WarningSink previous_;
};

constexpr std::string_view kTransitive = "P(x) :- Base(x); P(x) :- P(y), Step(y, x);";

TEST(Recursion, ProgramWithoutRecursionIsUnchanged) {
  const JsonArray rules = program("P(x) :- Q(x); Q(x) :- R(x), ~S(x); @OrderBy(P, \"x\")");
  EXPECT_EQ(Json(unfold_recursion(rules, "psql")), Json(rules));
}

TEST(Recursion, VerticalChainThroughTheRepresentative) {
  JsonArray rules = unfold_recursion(program(kTransitive), "psql");
  EXPECT_EQ(sketches(rules, 2),
            (std::vector<std::string>{"P_recursive_head :- Base", "P_recursive_head :- P_recursive, Step"}));
  std::vector<std::string> expected = {"P_r0 := P_recursive_head(P_recursive: nil)"};
  for (int i = 1; i <= 8; ++i)
    expected.push_back("P_r" + std::to_string(i) + " := P_recursive_head(P_recursive: P_r" + std::to_string(i - 1) +
                       ")");
  expected.push_back("P := P_r8()");
  EXPECT_EQ(generated(rules, 2), expected);
}

TEST(Recursion, IterativeChainForDeepRecursion) {
  JsonArray rules = unfold_recursion(program(kTransitive), "duckdb");
  EXPECT_EQ(sketches(rules, 2), (std::vector<std::string>{"P_ROne :- Base", "P_ROne :- P_RZero, Step"}));
  EXPECT_EQ(generated(rules, 2), (std::vector<std::string>{
                                     "P_ifr0 := P_ROne(P_RZero: nil)",
                                     "@Ground(P_ifr0)",
                                     "P_ifr1 := P_ROne(P_RZero: P_ifr0)",
                                     "@Ground(P_ifr1)",
                                     "P_ifr2 := P_ROne(P_RZero: P_ifr1)",
                                     "@Ground(P_ifr2)",
                                     "P_ifr3 := P_ROne(P_RZero: P_ifr2)",
                                     "@Ground(P_ifr3, P_ifr1)",
                                     "P_ifr4 := P_ROne(P_RZero: P_ifr3)",
                                     "@Ground(P_ifr4)",
                                     "P := P_ifr4()",
                                     "@Iteration(P, predicates: [P_ifr2, P_ifr3], repetitions: 15)",
                                 }));
}

TEST(Recursion, HorizontalWhenACycleAvoidsTheRepresentative) {
  // A and B read each other and B also reads itself: the cycle B -> B avoids A.
  JsonArray rules = unfold_recursion(program("A(x) :- Base(x); A(x) :- B(x); B(x) :- A(x); B(x) :- B(y), E(y, x)"),
                                     "psql");
  EXPECT_EQ(sketches(rules, 4), (std::vector<std::string>{"A_ROne :- Base", "A_ROne :- B_RZero", "B_ROne :- A_RZero",
                                                          "B_ROne :- B_RZero, E"}));
  std::vector<std::string> expected;
  for (int i = 0; i <= 8; ++i)
    expected.push_back("A_fr" + std::to_string(i) + " := A_ROne(B_RZero: " +
                       (i == 0 ? std::string("nil") : "B_fr" + std::to_string(i - 1)) + ")");
  expected.push_back("A := A_fr8()");
  for (int i = 0; i <= 8; ++i) {
    const std::string previous = std::to_string(i - 1);
    expected.push_back("B_fr" + std::to_string(i) + " := B_ROne(" +
                       (i == 0 ? std::string("A_RZero: nil, B_RZero: nil")
                               : "A_RZero: A_fr" + previous + ", B_RZero: B_fr" + previous) +
                       ")");
  }
  expected.push_back("B := B_fr8()");
  EXPECT_EQ(generated(rules, 4), expected);
}

TEST(Recursion, DepthSettings) {
  struct Case {
    std::string annotation, engine;
    size_t generated;   // rules appended; 0 means the program is unchanged
    std::string last;   // the last appended statement
  };
  const std::vector<Case> cases = {
      {"@Recursive(P, 0)", "duckdb", 0, ""},
      {"@Recursive(P, 5)", "duckdb", 7, "P := P_r5()"},
      {"@Recursive(P, 20)", "duckdb", 22, "P := P_r20()"},  // still unrolled
      {"@Recursive(P, 21)", "psql", 10, "@Iteration(P, predicates: [P_ifr1, P_ifr2], repetitions: 10)"},
      {"@Recursive(P, ∞)", "psql", 12, "@Iteration(P, predicates: [P_ifr2, P_ifr3], repetitions: 499999999)"},
      {"@Recursive(P, 9223372036854775807)", "psql", 10,
       "@Iteration(P, predicates: [P_ifr1, P_ifr2], repetitions: 4611686018427387903)"},
      // Unreadable or missing depths fall back to 8 whatever the engine.
      {"@Recursive(P, 1.5)", "duckdb", 10, "P := P_r8()"},
      {"@Recursive(P, 99999999999999999999)", "duckdb", 10, "P := P_r8()"},
      {"@Recursive(P)", "duckdb", 10, "P := P_r8()"},
      {"@Recursive(P, \"5\")", "duckdb", 10, "P := P_r8()"},
      // The engine decides only without any @Recursive.
      {"", "sqlite", 10, "P := P_r8()"},
      {"@Recursive(Other, 3)", "duckdb", 12, "@Iteration(P, predicates: [P_ifr2, P_ifr3], repetitions: 15)"},
  };
  for (const Case& c : cases) {
    const JsonArray input = program(std::string(kTransitive) + c.annotation);
    const JsonArray rules = unfold_recursion(input, c.engine);
    if (c.generated == 0) {
      EXPECT_EQ(Json(rules), Json(input)) << c.annotation;
      continue;
    }
    const std::vector<std::string> texts = generated(rules, input.size());
    ASSERT_EQ(texts.size(), c.generated) << c.annotation;
    EXPECT_EQ(texts.back(), c.last) << c.annotation;
  }
}

TEST(Recursion, RepresentativeIsTheSmallestMemberWithSettings) {
  JsonArray rules = unfold_recursion(program("A(x) :- Base(x); A(x) :- B(x); B(x) :- A(x); @Recursive(B, 3)"), "psql");
  EXPECT_EQ(sketches(rules, 3), (std::vector<std::string>{"A_recursive_head :- Base", "A_recursive_head :- B_recursive",
                                                          "B_recursive_head :- A_recursive_head"}));
  EXPECT_EQ(predicate_argument(rules[3]), "B_recursive_head");  // the @Recursive itself
  EXPECT_EQ(generated(rules, 4), (std::vector<std::string>{
                                     "B_r0 := B_recursive_head(B_recursive: nil)",
                                     "B_r1 := B_recursive_head(B_recursive: B_r0)",
                                     "B_r2 := B_recursive_head(B_recursive: B_r1)",
                                     "B_r3 := B_recursive_head(B_recursive: B_r2)",
                                     "B := B_r3()",
                                     "A := A_recursive_head(B_recursive: B)",
                                 }));
}

TEST(Recursion, AnnotationsFollowTheStepFunctor) {
  const std::string text = std::string(kTransitive) + "@OrderBy(P, \"x\"); Q := P(Base: Other)";
  for (const auto& [engine, functor] : {std::pair{"psql", "P_recursive_head"}, std::pair{"duckdb", "P_ROne"}}) {
    JsonArray rules = unfold_recursion(program(text), engine);
    EXPECT_EQ(predicate_argument(rules[2]), functor) << engine;  // @OrderBy
    EXPECT_EQ(predicate_argument(rules[3], 1), "P") << engine;   // @Make keeps applying P
  }
}

TEST(Recursion, AuxiliaryAggregationPredicatesAreLookedThrough) {
  // Only N gets steps; its auxiliary predicate keeps its name and reads N's
  // previous step.
  JsonArray rules = unfold_recursion(
      program("N(x) :- N_MultBodyAggAux(x); N_MultBodyAggAux(x) :- N(x), B(x); N_MultBodyAggAux(x) :- Base(x)"),
      "duckdb");
  EXPECT_EQ(sketches(rules, 3), (std::vector<std::string>{"N_ROne :- N_MultBodyAggAux",
                                                          "N_MultBodyAggAux :- N_RZero, B",
                                                          "N_MultBodyAggAux :- Base"}));
  const std::vector<std::string> texts = generated(rules, 3);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "N_ifr0 := N_ROne(N_RZero: nil)");
  // Two members: ignition 5, so (32 - 5 + 1) / 2 + 1 repetitions.
  EXPECT_EQ(texts.back(), "@Iteration(N, predicates: [N_ifr2, N_ifr3], repetitions: 15)");

  // An auxiliary predicate never starts a component of its own.
  const JsonArray alone = program("N_MultBodyAggAux(x) :- N_MultBodyAggAux(x), B(x)");
  EXPECT_EQ(Json(unfold_recursion(alone, "psql")), Json(alone));
}

TEST(Recursion, ComponentsAndStrategies) {
  SilenceWarnings silence;
  JsonArray rules = program(
      "A(x) :- B(x); B(x) :- C(x); C(x) :- A(x);"  // one cycle through every member
      "D(x) :- D(x);"
      "E(x) :- F(x); F(x) :- G(x); G(x) :- F(x), E(x);"  // F <-> G avoids E
      "H(x) :- A(x), D(x)");
  Functors registry(rules);
  RecursionSettings settings;
  std::vector<std::string> described;
  for (std::vector<std::string>& members : find_recursive_components(registry)) {
    RecursiveComponent component = describe_component(registry, std::move(members), settings, 8);
    std::string line = component.representative + " " + component.strategy + ":";
    for (const std::string& member : component.members) line += " " + member;
    described.push_back(line);
  }
  EXPECT_EQ(described, (std::vector<std::string>{"A vertical: A B C", "D vertical: D", "E horizontal: E F G"}));
}

TEST(Recursion, OnlyTheRulesTheUnfoldingCanRenameAreLookedAt) {
  // The registry lists the rules of unfolded members and the annotations; the
  // others, however they are named, must come out as a walk over every rule
  // leaves them. Here a later component's member is named as an earlier
  // component's renamed head would be, and the deep component appends
  // annotations of its own.
  SilenceWarnings silence;
  const std::string text = std::string(kTransitive) +
                           "P_recursive_head(x) :- P_recursive_head(x), C(x); P_recursive_head(x) :- C(x);"
                           "Q(x) :- R(x); R(x) :- Q(x), S(x); R(x) :- Base(x); @Recursive(Q, 30);"
                           "E(x) :- F(x); F(x) :- G(x); G(x) :- F(x), E(x); G(x) :- Base(x);"
                           "@OrderBy(P, \"x\"); @OrderBy(R, \"x\"); @OrderBy(G, \"x\"); T(x) :- P(x), Q(x), F(x)";
  for (const char* engine : {"psql", "duckdb"}) {
    const JsonArray rules = program(text);
    RecursionSettings settings = read_recursion_settings(rules);
    Functors registry(rules);
    std::vector<RecursiveComponent> components;
    for (std::vector<std::string>& members : find_recursive_components(registry))
      components.push_back(describe_component(registry, std::move(members), settings, default_recursion_depth(engine)));
    std::sort(components.begin(), components.end(),
              [](const auto& a, const auto& b) { return a.representative < b.representative; });
    JsonArray walked = rules;
    for (const RecursiveComponent& component : components) {
      if (component.depth == 0) continue;
      if (component.strategy == "vertical") {
        unfold_recursive_predicate_vertical(component, walked);
      } else {
        const bool iterative = component.strategy == "iterative_horizontal";
        unfold_recursive_predicate_flat(registry, component.members, component.depth, walked, iterative,
                                        iterative ? ignition_steps(component.members.size(), component.depth) : 0);
      }
    }
    EXPECT_EQ(Json(unfold_recursion(rules, engine)), Json(walked)) << engine;
  }
}

TEST(Recursion, IgnitionHasTheOtherParityThanTheDepth) {
  EXPECT_EQ(ignition_steps(1, 32), 5);
  EXPECT_EQ(ignition_steps(1, 21), 4);
  EXPECT_EQ(ignition_steps(2, 32), 5);
  EXPECT_EQ(ignition_steps(2, 33), 6);
}

TEST(Recursion, BadSettingsFail) {
  struct Case {
    std::string annotation, message, rule_text;
  };
  const std::vector<Case> cases = {
      {"@Recursive(p, 5)", "This annotation requires predicate symbol as the first positional argument.",
       "@Recursive(p, 5)"},
      {"@Recursive(\"P\", 5)", "This annotation requires predicate symbol as the first positional argument.",
       "@Recursive(\"P\", 5)"},
      {"@Recursive()", "This annotation requires predicate symbol as the first positional argument.", "@Recursive()"},
      {"@Recursive(P, -3)", "Recursion depth of P must be ∞ or a non-negative integer, got -3.", ""},
  };
  for (const Case& c : cases) {
    try {
      unfold_recursion(program(std::string(kTransitive) + c.annotation), "psql");
      ADD_FAILURE() << "expected a CompileError for " << c.annotation;
    } catch (const CompileError& e) {
      EXPECT_EQ(e.message, c.message) << c.annotation;
      EXPECT_EQ(e.rule_text, c.rule_text) << c.annotation;
    }
  }
}

TEST(RecursionAndFunctors, UnfoldedChainExpands) {
  for (const char* engine : {"psql", "duckdb"}) {
    JsonArray rules = unfold_recursion(program(std::string(kTransitive) + "Q(x) :- P(x)"), engine);
    MakeResult result = run_makes_with_deps(std::move(rules));
    std::vector<std::string> of_p, nullified;
    for (const Json& rule : result.rules) {
      const std::string head(head_name(rule));
      if (head == "P") of_p.push_back(sketch(rule));
      if (head.starts_with("Nullified")) nullified.push_back(head);
    }
    const std::string last = engine == std::string("psql") ? "P_r7" : "P_ifr3";
    EXPECT_EQ(of_p, (std::vector<std::string>{"P :- Base", "P :- " + last + ", Step"})) << engine;
    EXPECT_TRUE(nullified.empty()) << engine;
  }
}

TEST(RecursionAndFunctors, HorizontalStepsExpand) {
  JsonArray rules = unfold_recursion(program("A(x) :- Base(x); A(x) :- B(x); B(x) :- A(x); B(x) :- B(y), E(y, x)"),
                                     "psql");
  MakeResult result = run_makes_with_deps(std::move(rules));
  std::vector<std::string> finals;
  for (const Json& rule : result.rules) {
    const std::string_view head = head_name(rule);
    if (head == "A" || head == "B") finals.push_back(sketch(rule));
  }
  EXPECT_EQ(finals, (std::vector<std::string>{"A :- Base", "A :- B_fr7", "B :- A_fr7", "B :- B_fr7, E"}));
}

TEST(RecursionAndFunctors, MissingBaseCaseIsProvenEmpty) {
  for (const char* engine : {"psql", "duckdb"}) {
    JsonArray rules = unfold_recursion(program("P(x) :- P(y), Step(y, x); Q(x) :- P(x)"), engine);
    try {
      run_makes_with_deps(std::move(rules));
      ADD_FAILURE() << "expected a CompileError for " << engine;
    } catch (const CompileError& e) {
      EXPECT_EQ(e.message,
                "Predicate P was proven to be empty. Most likely initial base condition of recursion is missing, or "
                "flat recursion is not given enough steps.");
      EXPECT_EQ(e.rule_text, "P");
    }
  }
}

}  // namespace
}  // namespace velorin::compiler
