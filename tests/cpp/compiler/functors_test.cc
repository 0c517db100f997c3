// Functor expansion: copies and their sharing, make order, constants, warnings,
// malformed instructions and the removal of empty predicates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velorin/common/compile_error.h"
#include "velorin/common/warnings.h"
#include "velorin/compiler/functors.h"
#include "velorin/parser/parse.h"

namespace velorin::compiler {
namespace {

JsonArray program(std::string_view text) {
  Json tree = parser::parse_file(text, std::nullopt, {});
  return tree.at("rule").as_array();
}

// "Head :- A, B" with the predicates of the body's predicate conjuncts, in order.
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

// Sketches of the rules that are not annotations, in order.
std::vector<std::string> sketches(const JsonArray& rules) {
  std::vector<std::string> out;
  for (const Json& rule : rules)
    if (!head_name(rule).starts_with('@')) out.push_back(sketch(rule));
  return out;
}

// Collects warning lines for the lifetime of the object.
class WarningCapture {
 public:
  WarningCapture() {
    previous_ = set_warning_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~WarningCapture() { set_warning_sink(std::move(previous_)); }
  std::vector<std::string> lines;

 private:
  WarningSink previous_;
};

CompileError expansion_error(std::string_view text) {
  try {
    run_makes_with_deps(program(text));
  } catch (const CompileError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a CompileError for: " << text;
  return CompileError("");
}

TEST(Functors, ProgramWithoutMakeIsUnchanged) {
  const JsonArray rules = program("P(x) :- Q(x); Q(1); R(x) :- nil(x)");
  MakeResult result = run_makes_with_deps(rules);
  EXPECT_EQ(Json(result.rules), Json(rules));
  EXPECT_TRUE(result.made_predicates.empty());
}

TEST(Functors, CopiesFunctorAndTheDependenciesThatReadTheArgument) {
  MakeResult result = run_makes_with_deps(program(
      "F(x) :- G(x), H(x); G(x) :- A(x); H(x) :- C(x); A(1); B(2); C(3);"
      "M := F(A: B)"));
  EXPECT_EQ(sketches(result.rules), (std::vector<std::string>{
                                        "F :- G, H", "G :- A", "H :- C", "A", "B", "C",
                                        "M :- G_f1, H",  // H does not read A: not copied
                                        "G_f1 :- B",
                                    }));
  EXPECT_EQ(result.made_predicates, (MadePredicates{{"M", "F"}}));
}

TEST(Functors, ApplicationsShareDependencyCopiesWithTheSameReplacements) {
  WarningCapture warnings;
  MakeResult result = run_makes_with_deps(program(
      "F(x) :- G(x); G(x) :- A(x); A(1); B(2); C(3);"
      "M1 := F(A: B); M2 := F(A: B); M3 := F(A: C)"));
  // Each application copies F itself; G is copied once per distinct
  // replacement, named after the application that made it first.
  EXPECT_EQ(sketches(result.rules), (std::vector<std::string>{
                                        "F :- G", "G :- A", "A", "B", "C",
                                        "M1 :- G_f1", "G_f1 :- B",
                                        "M2 :- G_f1",
                                        "M3 :- G_f3", "G_f3 :- C",
                                    }));
  EXPECT_TRUE(warnings.lines.empty());
}

TEST(Functors, FunctorMadeByAnotherMakeIsAppliedAfterIt) {
  // "Early" sorts before "Late" but needs it: it waits for the second pass.
  MakeResult result = run_makes_with_deps(program(
      "F(x) :- G(x); G(x) :- A(x); A(1); B(2); C(3);"
      "Early := Late(B: C); Late := F(A: B)"));
  EXPECT_EQ(sketches(result.rules), (std::vector<std::string>{
                                        "F :- G", "G :- A", "A", "B", "C",
                                        "Late :- G_f1", "G_f1 :- B",
                                        // Copies are made in ascending order of the originals.
                                        "G_f1_f2 :- C", "Early :- G_f1_f2",
                                    }));
  EXPECT_EQ(result.made_predicates, (MadePredicates{{"Early", "Late"}, {"Late", "F"}}));
}

TEST(Functors, ClosuresFollowPredicatesMadeLater) {
  // Q reads M before M has rules; once M is made, Q reads X through it, so
  // Alpha must copy M and H as well.
  WarningCapture warnings;
  MakeResult result = run_makes_with_deps(program(
      "F(x) :- H(x), A(x); H(x) :- X(x); Q(x) :- M(x);"
      "Alpha := Q(X: Y); M := F(A: B)"));
  EXPECT_EQ(sketches(result.rules), (std::vector<std::string>{
                                        "F :- H, A", "H :- X", "Q :- M",
                                        "M :- H, B",
                                        "H_f2 :- Y", "M_f2 :- H_f2, B", "Alpha :- M_f2",
                                    }));
  EXPECT_TRUE(warnings.lines.empty());
}

TEST(Functors, MakesWaitingForEachOtherFail) {
  WarningCapture warnings;
  CompileError error = expansion_error("F(x) :- A(x); X := Y(A: F); Y := X(A: F)");
  EXPECT_EQ(error.message, "Could not resolve Make order for: X, Y");
  ASSERT_EQ(warnings.lines.size(), 2u);
  EXPECT_TRUE(warnings.lines[0].starts_with("[STUCK] X applicant=Y ")) << warnings.lines[0];
  EXPECT_TRUE(warnings.lines[1].starts_with("[STUCK] Y applicant=X ")) << warnings.lines[1];
}

TEST(Functors, TextAndNumberReplacementsBecomeConstantPredicates) {
  MakeResult result = run_makes_with_deps(program(
      "F(x) :- A(x), C(x);"
      "M := F(A: \"x\", C: 5); N := F(A: 5, C: 'q\"uote')"));
  std::vector<std::string> all = sketches(result.rules);
  EXPECT_EQ(all, (std::vector<std::string>{
                     "F :- A, C",
                     "M :- BralixCompilerConstant0, BralixCompilerConstant1",
                     "N :- BralixCompilerConstant1, BralixCompilerConstant2",
                     // The text with a double quote cannot be written as a rule.
                     "BralixCompilerConstant0",
                     "BralixCompilerConstant1",
                 }));
  auto value_of = [&](std::string_view predicate) {
    for (const Json& rule : result.rules) {
      if (head_name(rule) != predicate) continue;
      const Json& field = rule.at("head").at("record").at("field_value").as_array().at(0);
      EXPECT_EQ(field.at("field"), Json("bralix_value"));
      return field.at("value").at("expression").at("literal");
    }
    return Json();
  };
  EXPECT_EQ(value_of("BralixCompilerConstant0").at("the_string").at("the_string"), Json("x"));
  EXPECT_EQ(value_of("BralixCompilerConstant1").at("the_number").at("number"), Json("5"));
}

TEST(Functors, ReplacingAnArgumentTheFunctorDoesNotReadWarnsAndStillMakes) {
  WarningCapture warnings;
  MakeResult result = run_makes_with_deps(program("F(x) :- A(x); M := F(Y: B, Z: B)"));
  EXPECT_EQ(warnings.lines,
            (std::vector<std::string>{"[WARNING] Functor F is applied to arguments Y,Z, which it does not have."}));
  EXPECT_EQ(sketches(result.rules), (std::vector<std::string>{"F :- A", "M :- A"}));
}

TEST(Functors, MalformedInstructionsFail) {
  struct Case {
    std::string text, message, rule_text;
  };
  const std::vector<Case> cases = {
      {"@Make(g, F, {A: B})", "This annotation requires predicate symbol as the first positional argument.",
       "@Make(g, F, {A: B})"},
      {"@Make(G)", "Bad @Make instruction for G", "@Make(G)"},
      {"@Make(G, \"F\")", "Bad @Make instruction for G", "@Make(G, \"F\")"},
      // A positional or computed replacement names no argument to replace.
      {"G := F(B)", "Bad @Make instruction for G", "G := F(B)"},
      {"G := F(A: x + 1)", "Bad @Make instruction for G", "G := F(A: x + 1)"},
  };
  for (const Case& c : cases) {
    CompileError error = expansion_error("F(x) :- A(x); " + c.text);
    EXPECT_EQ(error.message, c.message) << c.text;
    EXPECT_EQ(error.rule_text, c.rule_text) << c.text;
  }
}

TEST(Functors, StillRecursiveFunctorIsReported) {
  WarningCapture warnings;
  run_makes_with_deps(program("F(x) :- B(x); F(x) :- F(x), A(x); M := F(A: C)"));
  EXPECT_EQ(warnings.lines, (std::vector<std::string>{"[WARNING] Failed to eliminate recursion of F."}));
}

TEST(Functors, RunawayExpansionStopsWithAnError) {
  // 101 applications of a functor with 1000 rules would make 101000 rules.
  std::string text;
  for (int i = 0; i < 1000; ++i) text.append("F(x) :- A(x, ").append(std::to_string(i)).append(");");
  for (int i = 0; i <= 100; ++i) text.append("M").append(std::to_string(i)).append(" := F(A: B);");
  CompileError error = expansion_error(text);
  EXPECT_EQ(error.message, "Functor expansion would make more than 100000 rules; the program's @Make instructions or "
                           "recursion depths ask for too many copies.");
}

TEST(EmptyPredicates, AreNullifiedAndTheirReadersReadNil) {
  MakeResult result = run_makes_with_deps(program(
      "F(x) :- A(x); G(x) :- B(x), ~A(x); A(1); B(1);"
      "Made_empty := F(A: nil);"      // reads nothing but nil: empty
      "Made_negated := G(A: nil);"    // nil only inside a negation: alive
      "Reader_one(x) :- Made_empty(x);"
      "Reader_two(x) :- Made_empty(x); Reader_two(x) :- B(x);"
      "@OrderBy(Made_empty, \"x\")"));
  EXPECT_EQ(sketches(result.rules), (std::vector<std::string>{
                                        "F :- A", "G :- B, IsNull", "A", "B",
                                        "NullifiedReader_one :- nil",
                                        "Reader_two :- nil", "Reader_two :- B",
                                        "NullifiedMade_empty :- nil",
                                        "Made_negated :- B, IsNull",
                                    }));
  // Annotations keep naming the predicate.
  bool order_by_seen = false;
  for (const Json& rule : result.rules) {
    if (head_name(rule) != "@OrderBy") continue;
    order_by_seen = true;
    EXPECT_EQ(extract_predicate_names(rule.at("head").at("record")), (PredicateSet{"Made_empty"}));
  }
  EXPECT_TRUE(order_by_seen);
}

TEST(EmptyPredicates, WithoutUnderscoreStopCompilation) {
  CompileError error = expansion_error("F(x) :- A(x); Empty := F(A: nil); Other_x(x) :- Empty(x)");
  EXPECT_EQ(error.message,
            "Predicate Empty was proven to be empty. Most likely initial base condition of recursion is missing, "
            "or flat recursion is not given enough steps.");
  EXPECT_EQ(error.rule_text, "Empty");
}

TEST(Walks, TabooKeysHideWhatIsBelowThem) {
  const Json rule = program("P(x) :- Q(x), R(y), x == S(), ~T(x), y = Sum{z :- U(z)}, V == W").at(0);
  const PredicateSet names{"Q", "R", "S", "T", "U", "V", "W", "X"};
  EXPECT_EQ(walk_with_taboo(rule.at("body"), names, {}), (PredicateSet{"Q", "R", "S", "T", "U", "V", "W"}));
  EXPECT_EQ(walk_with_taboo(rule.at("body"), names, {"combine", "satellites", "the_predicate"}),
            (PredicateSet{"Q", "R", "S"}));

  Json copy = rule;
  walk_replace_predicate(copy, "T", "Q");
  EXPECT_EQ(walk_with_taboo(copy.at("body"), {"T", "Q"}, {}), PredicateSet{"Q"});
  // Several names at once: a name put in is not replaced again.
  Json swapped = program("P(x) :- Q(x), R(x), T(x)").at(0);
  replace_predicates(swapped, {{"Q", "R"}, {"R", "Q"}, {"P", "P2"}});
  EXPECT_EQ(sketch(swapped), "P2 :- R, Q, T");
}

TEST(Walks, NameLookupFindsTheSetsNamesWhetherItScansOrSearches) {
  // Up to eight names are scanned, more are searched.
  for (size_t count : {0, 1, 8, 9, 20}) {
    PredicateSet names;
    for (size_t i = 0; i < count; ++i) names.insert("R" + std::to_string(i));
    const NameLookup lookup(names);
    for (const std::string& name : names) EXPECT_EQ(lookup.find(name), &*names.find(name)) << count;
    for (std::string_view absent : {"", "R", "R99", "r0", "R0 "}) EXPECT_FALSE(lookup.contains(absent)) << count;
  }
}

TEST(Functors, ReplacedRulesAreKnownAsAFreshRegistryKnowsThem) {
  // Only the rules listed under a changed head and the new ones are looked
  // at: a rule renamed away, one renamed to the head of an unchanged rule,
  // and new rules of old and new heads must all be found.
  struct Case {
    const char* before;
    const char* after;
    PredicateSet changed;
  };
  const Case cases[] = {
      {"P(x) :- A(x); Q(x) :- B(x); R(x) :- C(x)", "Q(x) :- A(x); Q(x) :- B(x); R(x) :- C(x)", {"P", "Q"}},
      {"P(x) :- A(x); Q(x) :- B(x)", "P2(x) :- A(x); Q(x) :- B(x); P(x) :- P2(x); Q(x) :- D(x)", {"P", "P2", "Q"}},
      {"@OrderBy(P, \"x\"); P(x) :- A(x)",
       "@OrderBy(P2, \"x\"); P2(x) :- A(x); @Make(P, P2)",
       {"@OrderBy", "@Make", "P", "P2"}},
  };
  for (const Case& c : cases) {
    Functors replaced(program(c.before));
    replaced.take_rules();
    const JsonArray after = program(c.after);
    replaced.replace_rules(after, c.changed);
    const Functors fresh(after);
    EXPECT_EQ(replaced.defined_predicates(), fresh.defined_predicates()) << c.after;
    for (const std::string& head : fresh.defined_predicates()) {
      auto positions = [&](const Functors& registry) {
        std::vector<ptrdiff_t> out;
        for (const Json* rule : registry.rules_of(head)) out.push_back(rule - registry.extended_rules().data());
        return out;
      };
      EXPECT_EQ(positions(replaced), positions(fresh)) << c.after << " " << head;
      EXPECT_EQ(replaced.direct_args(head), fresh.direct_args(head)) << c.after << " " << head;
    }
  }
}

TEST(Functors, ReadsListedByTheCallerAreThoseTheRulesHold) {
  const JsonArray rules = program("F(x) :- A(x); B(1); C(2); M := F(A: B); P(x) :- B(x); N := F(A: C)");
  std::vector<size_t> makes;
  for (size_t i = 0; i < rules.size(); ++i)
    if (head_name(rules[i]) == "@Make") makes.push_back(i);
  const PredicateSet changed{"@Make", "P"};
  Functors walked(rules), told(rules);
  walked.replace_rules(rules, changed);
  told.replace_rules(rules, changed, makes, {"M", "F", "B", "N", "F", "C"});
  EXPECT_EQ(walked.direct_args("@Make"), (PredicateSet{"B", "C", "F", "M", "N"}));
  EXPECT_EQ(told.direct_args("@Make"), walked.direct_args("@Make"));
  EXPECT_EQ(told.direct_args("P"), PredicateSet{"B"});
  EXPECT_EQ(told.rules_of("@Make"), (std::vector<const Json*>{&told.extended_rules()[makes[0]],
                                                               &told.extended_rules()[makes[1]]}));
}

TEST(ParseRules, ReportsGeneratedTextThatDoesNotParse) {
  EXPECT_EQ(parse_rules("A := B(); @Ground(A)").size(), 2u);
  try {
    parse_rules("A := ;");
    FAIL() << "expected a CompileError";
  } catch (const CompileError& e) {
    EXPECT_TRUE(e.message.starts_with("Failed to parse generated program: ")) << e.message;
  }
}

}  // namespace
}  // namespace velorin::compiler
