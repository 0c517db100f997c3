// The static checker end to end: program text is parsed and checked, and the
// display texts are compared in the checker's order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree_builders.h"
#include "velorin/parser/parse.h"
#include "velorin/verifier/positional.h"
#include "velorin/verifier/reserved.h"
#include "velorin/verifier/validate.h"

namespace velorin::verifier {
namespace {

using Messages = std::vector<std::string>;

// Parsing is part of the run: source that the parser rejects throws out of the test body instead
// of yielding a list, so the programs below must be syntactically valid even when the checker
// objects to them.
Messages check(std::string_view source) { return check_messages(parser::parse_file(source, std::nullopt, {})); }

// The dash is U+2014, spelled out as its UTF-8 bytes.
std::string positional(const std::string& name) {
  // The space after \x94 also ends the escape. A hex escape takes in as many hex digits as follow
  // it, so a letter from a to f placed directly there would become part of the byte.
  return "Positional arguments in '" + name +
         "': Velorin requires named arguments \xE2\x80\x94 use `field_name: value` instead of positional arguments";
}

// Whole strings are compared, so a change to the checker's wording has to be repeated here and in
// the literals below.
std::string missing_annotation(const std::string& name) {
  return "Recursive predicate '" + name + "' missing @Recursive annotation";
}

// One program with its complete, ordered outcome. An empty expected list asserts that nothing is
// reported, and an extra, repeated or reordered message fails the case.
struct Case {
  const char* what;
  const char* source;
  Messages expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A non-fatal check lets the remaining cases of the table run after a failure, and the trace
    // above names the one that failed.
    EXPECT_EQ(check(c.source), c.expected) << c.source;
  }
}

// In the sources, `x:` is short for a field x holding the variable x. A head variable has to be
// bound by the body: for Q(b:, a:, c:) :- P(c:) the head has a, b and c, the body binds c, and a
// and b are reported. The checks are independent, so x in Q(x:) :- ~P(x:) yields two messages, one
// as unbound and one as only negated.
TEST(Checker, Safety) {
  run_cases({
      {"empty program", "", {}},
      {"only annotations", "@Engine(\"sqlite\"); @Limit(P, 10);", {}},
      {"facts are not checked", "P(x: 1); P(x: y);", {}},
      {"unbound head variable", "Q(x:) :- P(y:);", {"Unbound variable 'x' in head of rule: Q(x:) :- P(y:)"}},
      {"several unbound variables come out in ascending order",
       "Q(b:, a:, c:) :- P(c:);",
       {"Unbound variable 'a' in head of rule: Q(b:, a:, c:) :- P(c:)",
        "Unbound variable 'b' in head of rule: Q(b:, a:, c:) :- P(c:)"}},
      {"function inputs are bound", "F(x) = y :- P(z:);", {"Unbound variable 'y' in head of rule: F(x) = y :- P(z:)"}},
      {"the anonymous variable", "Q(a: _) :- P(b:);", {}},
      {"a variable bound in one branch of a disjunction only",
       "Q(x:, y:) :- P(x:) | R(x:, y:);",
       {"Unbound variable 'y' in head of rule: Q(x:, y:) :- P(x:) | R(x:, y:)"}},
      {"negation alone binds nothing",
       "Q(x:) :- ~P(x:);",
       {"Unbound variable 'x' in head of rule: Q(x:) :- ~P(x:)",
        "Unsafe negation: variable 'x' only appears negated in: Q(x:) :- ~P(x:)"}},
      {"unsafe negation",
       "Q(x:) :- P(x:), ~R(x:, y:);",
       {"Unsafe negation: variable 'y' only appears negated in: Q(x:) :- P(x:), ~R(x:, y:)"}},
      {"an aggregating call binds nothing",
       "Q(t:) :- t == Sum(v);",
       {"Unsafe aggregation: variable 'v' not bound outside aggregate in: Q(t:) :- t == Sum(v)"}},
      {"both sides of a unification bind", "Q(t:) :- t == y + 1;", {}},
      {"head aggregations are not examined", "Q(k:, s? Sum= v) distinct :- P(k:);", {}},
      {"comparisons bind nothing", "Q(x:) :- x > 1;", {"Unbound variable 'x' in head of rule: Q(x:) :- x > 1"}},
      {"an aggregating expression in the head binds its own variables",
       "Q(k:, s: Sum{v :- P(k:, v:)}, n: Count{v :- R(v:)}) :- K(k:);", {}},
      {"a variable shared with the rule is still the rule's",
       "Q(k:, s: Sum{v :- P(k:, v:)}) :- R(z:);",
       {"Unbound variable 'k' in head of rule: Q(k:, s: Sum{v :- P(k:, v:)}) :- R(z:)"}},
  });
}

// The first rule of a predicate sets the arity that later rules are held to, and repeated
// mismatches are not merged: 2, 3, 3 gives the same message twice. Column order is by byte, where
// '2' < '_' < 'b', hence c2, c_x, cb. P(1) against two columns is a count mismatch, while P(x: 1)
// is judged by column name, and a positional head P(x, y) does not provide a column called x.
TEST(Checker, Arity) {
  run_cases({
      {"inconsistent definitions",
       "P(a: 1, b: 2); P(a: 3);",
       {"Predicate 'P' defined with inconsistent arities: 2 and 1"}},
      {"every rule is compared with the first one",
       "P(a: 1, b: 2); P(a: 1, b: 2, c: 3); P(a: 1, b: 2, c: 3);",
       {"Predicate 'P' defined with inconsistent arities: 2 and 3",
        "Predicate 'P' defined with inconsistent arities: 2 and 3"}},
      {"unknown columns in ascending byte order",
       "P(a:, b:) :- T(a:, b:); Q() :- P(a: 1, cb: 2, c_x: 3, c2: 4);",
       {"Unknown column 'c2' for predicate 'P'", "Unknown column 'c_x' for predicate 'P'",
        "Unknown column 'cb' for predicate 'P'"}},
      {"a call with too few positional arguments",
       "P(x, y) :- T(x:, y:); Q() :- P(1);",
       {"Arity mismatch for 'P': expected 2 arguments, got 1", positional("P")}},
      {"named arguments only: never a mismatch",
       "P(x, y) :- T(x:, y:); Q() :- P(x: 1);",
       {"Unknown column 'x' for predicate 'P'", positional("P")}},
      {"calls inside combines are checked, negated calls are not",
       "P(a:) :- T(a:); Q(n:) :- n == Sum{1 :- P(a: 1, z: 2)}; R() :- ~P(w: 1);",
       {"Unknown column 'z' for predicate 'P'"}},
      {"the rest of a record is no column", "P(a:, b:) :- T(a:, b:); Q(a:, ..r) :- P(a:, ..r);", {}},
      {"undefined predicates and skip-listed names are not checked", "Upper(a: 1); Q() :- T(a: 1), Upper(x: 1);", {}},
  });
}

// The message concerns a predicate and comes once however many rules repeat the form; a definition
// with a value, such as F(x) = x + 1, is exempt. Unlike the column check, which skips ~P(w: 1) in
// the arity cases, this one does look inside negations.
TEST(Checker, Positional) {
  run_cases({
      {"positional head, reported once", "P(x, y) :- Q(x:, y:); P(x, y) :- R(x:, y:);", {positional("P")}},
      {"functions and their calls may be positional", "F(x) = x + 1; Q(y:) :- R(y:), y == F(2), F(3);", {}},
      {"built-in functions may be positional", "Q(y:) :- R(y:), Cast(y, \"INT64\");", {}},
      {"a positional call inside a negation", "Q(a:) :- T(a:); R(a:) :- T(a:), ~Q(1);", {positional("Q")}},
  });
}

// Raw SQL is reported per defining predicate, not per use: P, Q, P gives two messages. The head of
// a bodiless rule is searched too, although the safety check passes over facts. What counts is
// SqlExpr called as an expression; as a conjunct of its own it is an ordinary predicate.
TEST(Checker, ReservedAndSqlExpr) {
  run_cases({
      {"redefined library predicate, reported once",
       "ArgMax(a:) :- T(a:); ArgMax(a:) :- U(a:); Today(d: 1);",
       {"Reserved predicate name 'ArgMax': it is a built-in library predicate and cannot be redefined",
        "Reserved predicate name 'Today': it is a built-in library predicate and cannot be redefined"}},
      {"raw SQL, each predicate once in first-use order",
       "P(a:) :- a == SqlExpr(\"1\", {}); Q(a:) :- a == SqlExpr(\"2\", {}); P(a:) :- a == SqlExpr(\"3\", {});",
       {"Unsafe SqlExpr in rule 'P': raw SQL bypasses verification and portability",
        "Unsafe SqlExpr in rule 'Q': raw SQL bypasses verification and portability"}},
      {"raw SQL in a head argument",
       "R(a: SqlExpr(\"1\", {}));",
       {"Unsafe SqlExpr in rule 'R': raw SQL bypasses verification and portability"}},
      {"a predicate conjunct named SqlExpr is not raw SQL", "S(a:) :- T(a:), SqlExpr(a: 1);", {}},
  });
}

// Two orders appear here. Cycles and missing base cases follow the component's order, B before A,
// while missing annotations are sorted by name, A before B. In the group without a base case, B
// also reads C from outside, but that does not help because the same rule calls A. An auxiliary
// predicate and its base name both report as N, and the message still comes once.
TEST(Checker, Recursion) {
  run_cases({
      {"negation on a self-recursive predicate",
       "P(x:) :- Q(x:), ~P(x:);",
       {"Negative recursion cycle detected: P", missing_annotation("P")}},
      {"negation on a longer cycle",
       "A(x:) :- B(x:); B(x:) :- C(x:), ~A(x:);",
       {"Negative recursion cycle detected: B -> A", missing_annotation("A"), missing_annotation("B")}},
      {"no base case and a trivial loop",
       "P(x:) :- P(x:);",
       {"Recursive predicate 'P' has no base case", "Trivial infinite loop: 'P' calls itself with same arguments",
        missing_annotation("P")}},
      {"a fact is a base case",
       "P(x: 1); P(x:) :- P(x:);",
       {"Trivial infinite loop: 'P' calls itself with same arguments", missing_annotation("P")}},
      {"annotated", "@Recursive(P, 5); P(x:) :- E(x:); P(x:) :- P(x: y), E(x:, y:);", {}},
      {"field names are not compared",
       "P(a: x) :- P(b: x);",
       {"Unknown column 'b' for predicate 'P'", "Recursive predicate 'P' has no base case",
        "Trivial infinite loop: 'P' calls itself with same arguments", missing_annotation("P")}},
      {"swapped arguments are not a trivial loop",
       "P(a: x, b: y) :- P(a: y, b: x);",
       {"Recursive predicate 'P' has no base case", missing_annotation("P")}},
      {"a group without base case reports every member",
       "A(x:) :- B(x:); B(x:) :- A(x:), C(x:);",
       {"Recursive predicate 'B' has no base case", "Recursive predicate 'A' has no base case", missing_annotation("A"),
        missing_annotation("B")}},
      {"a call through a unification is no dependency", "P(x:) :- x == P(x: 1);", {}},
      {"multi-body aggregation: the auxiliary predicate reports under its base name",
       "N(x? += 1) distinct :- A(x:); N(x? += 2) distinct :- N(x:);",
       {missing_annotation("N")}},
      {"multi-body aggregation: the base name's annotation covers the auxiliary predicate",
       "@Recursive(N, 3); N(x? += 1) distinct :- A(x:); N(x? += 2) distinct :- N(x:);",
       {}},
  });
}

TEST(Checker, ChecksRunInFixedOrderWhateverTheRuleOrder) {
  // Adjacent literals are joined without a separator, so the semicolon closing each rule is what
  // keeps the rules apart.
  const char* source =
      "U(x, y) :- T(a: x, b: y);"
      "S(a:) :- T(a:), a == SqlExpr(\"1\", {});"
      "ArgMin(a:) :- T(a:);"
      "L(x:) :- L(x:);"
      "T(a: 1); T(a: 1, b: 2);"
      "P(x:) :- T(a: x), ~P(x:);"
      "Q(x:) :- T(a: y);";
  // The expected sequence is safety (Q), negative cycles (P), arity (T), recursion (L, then P),
  // reserved names (ArgMin), raw SQL (S) and positional arguments (U). U stands first in the
  // source and comes out last, so output that followed rule order would fail.
  EXPECT_EQ(
      check(source),
      (Messages{"Unbound variable 'x' in head of rule: Q(x:) :- T(a: y)", "Negative recursion cycle detected: P",
                "Predicate 'T' defined with inconsistent arities: 1 and 2", "Recursive predicate 'L' has no base case",
                "Trivial infinite loop: 'L' calls itself with same arguments", missing_annotation("L"),
                missing_annotation("P"),
                "Reserved predicate name 'ArgMin': it is a built-in library predicate and cannot be redefined",
                "Unsafe SqlExpr in rule 'S': raw SQL bypasses verification and portability", positional("U")}));
}

// The set is pinned exactly, so a name added to or dropped from the reserved predicates fails here
// until this list is updated as well.
TEST(Checker, ReservedNamesComeFromEveryLibraryProgram) {
  const auto& reserved = reserved_predicate_names();
  const std::set<std::string, std::less<>> expected = {"Today",
                                                       "Now",
                                                       "->",
                                                       "=",
                                                       "ArgMin",
                                                       "ArgMax",
                                                       "ArgMinK",
                                                       "ArgMaxK",
                                                       "Array",
                                                       "Arrow",
                                                       "PrintToConsole",
                                                       "RecordAsJson",
                                                       "Fingerprint",
                                                       "ReadFile",
                                                       "ReadJson",
                                                       "WriteFile",
                                                       "Chr",
                                                       "Ord",
                                                       "Char",
                                                       "Num",
                                                       "Str",
                                                       "Epoch",
                                                       "TimeDiffSeconds",
                                                       "ToTime",
                                                       "NaturalHash",
                                                       "UnsafeToUseUniqueNumber",
                                                       "UniqueNumber",
                                                       "MergeList",
                                                       "ProverChoice",
                                                       "Clingo",
                                                       "CompileClingo",
                                                       "RunClingo",
                                                       "RunClingoFile",
                                                       "RunClingoTemplate",
                                                       "RunClingoFileTemplate",
                                                       "RenderClingoArgs",
                                                       "RenderClingoFact",
                                                       "QuoteIt",
                                                       "ClingoFact",
                                                       "ExtractClingoCall",
                                                       "JoinOrEmpty",
                                                       "RenderClingoModel",
                                                       "ISum",
                                                       "RMatch",
                                                       "RExtract",
                                                       "Intelligence",
                                                       "AssembleRecord",
                                                       "DisassembleRecord"};
  EXPECT_EQ(reserved, expected);
  // SqlExpr is a built-in without being reserved: it is absent from the exact set above, so the
  // two lists are not interchangeable.
  EXPECT_TRUE(builtin_predicate_names().contains("SqlExpr"));
  EXPECT_FALSE(builtin_predicate_names().empty());
}

TEST(Checker, TreesWithoutRulesAndBrokenTrees) {
  using namespace testing;
  // A tree with no "rule" key counts as a program without rules and is not treated as malformed.
  EXPECT_TRUE(validate(obj({{"file_name", "main"}})).errors.empty());
  // A rule without a head is a fault of whoever built the tree.
  Json headless = program({obj({{"body", conjunction({pred("P", {})})}})});
  // A broken tree raises an exception instead of adding to the error list, which is kept for
  // faults in the checked program.
  EXPECT_THROW(validate(headless), InternalError);
}

// F(F(...F(x)...)) nested `depth` times, built by moving so that no step
// copies (or recursively destroys) the growing tree.
Json nested_calls(int depth) {
  Json e = testing::var("x");
  // Each pass wraps the tree so far as the single argument, field 0, of a new call, so the tree
  // grows from the inside out. A depth of 2 gives F(SqlExpr(x)).
  for (int i = 0; i < depth; ++i) {
    Json value = Json::object();
    value.set("expression", std::move(e));
    Json field = Json::object();
    field.set("field", 0);
    field.set("value", std::move(value));
    // The array is filled with push_back because the elements of an initializer list are const and
    // would be copied, subtree included.
    JsonArray fields;
    fields.push_back(std::move(field));
    Json record = Json::object();
    record.set("field_value", Json(std::move(fields)));
    Json call = Json::object();
    // The first pass makes the innermost call, so SqlExpr sits at the very bottom and a walk that
    // stops early cannot find it.
    call.set("predicate_name", i == 0 ? "SqlExpr" : "F");
    call.set("record", std::move(record));
    // The old value was moved into the new call above, so e needs a fresh object before it can
    // hold that call.
    e = Json::object();
    e.set("call", std::move(call));
  }
  return e;
}

// A program of one rule, moved in (copying a deep tree would recurse).
Json program_of(Json rule) {
  JsonArray rules;
  rules.push_back(std::move(rule));
  Json program = Json::object();
  program.set("rule", Json(std::move(rules)));
  return program;
}

TEST(Checker, DeepTreesNeverExhaustTheStack) {
  using namespace testing;
  // Q(x:) :- P(a: F(F(...SqlExpr(x)...))): 300,000 levels of expression.
  Json r = rule("Q", {entry("x", var("x"))}, {pred("P", {entry("a", num("0"))})}, "Q");
  // This reference points into r, so the replacement has to be finished before r is moved into the
  // program. The number 0 given to the rule is a placeholder for the deep expression.
  Json& argument = r.at("body").at("conjunction").at("conjunct").as_array_mut()[0].at("predicate");
  argument.at("record").at("field_value").as_array_mut()[0].at("value").set("expression", nested_calls(300000));
  Json deep = program_of(std::move(r));
  // The single message shows that two walks reached the bottom: the search for raw SQL found the
  // innermost call, and the safety check found x there, since otherwise x would be reported as
  // unbound in the head. Both deep trees are also destroyed when the test ends, so destruction has
  // to cope with the depth too.
  EXPECT_EQ(check_messages(deep),
            Messages{"Unsafe SqlExpr in rule 'Q': raw SQL bypasses verification and portability"});

  // Q(x:, y:) :- (R(x:) | (R(x:) | (... (P(x:) | R(x:, y:))))): disjunctions
  // nested 100,000 deep (the parser never leaves one in a rule body), each
  // level binding x in both branches and y in one only.
  Json body = conjunction({disjunction({conjunction({pred("P", {entry("x", var("x"))})}),
                                        conjunction({pred("R", {entry("x", var("x")), entry("y", var("y"))})})})});
  for (int i = 0; i < 100000; ++i) {
    JsonArray disjuncts;
    disjuncts.push_back(conjunction({pred("R", {entry("x", var("x"))})}));
    // Moving empties body, which is given the new, one level deeper conjunction at the end of the
    // pass.
    disjuncts.push_back(std::move(body));
    JsonArray conjuncts;  // filled by moving: a braced list would copy the whole nest
    conjuncts.push_back(o("disjunction", o("disjunct", std::move(disjuncts))));
    body = o("conjunction", o("conjunct", std::move(conjuncts)));
  }
  // The rule starts with an empty body and receives the deep one by move afterwards, since passing
  // it in a braced list would copy it.
  Json nested = rule("Q", {entry("x", var("x")), entry("y", var("y"))}, {}, "Q");
  nested.set("body", std::move(body));
  // Branches are intersected from the inside out: {x} with {x, y} leaves {x}, and each outer R(x:)
  // keeps it at {x}. So x is bound and y is not. The closing Q is the rule text passed above.
  EXPECT_EQ(check_messages(program_of(std::move(nested))), Messages{"Unbound variable 'y' in head of rule: Q"});
}

TEST(Checker, HundredThousandPredicateChain) {
  // P0 :- P1, ..., P99998 :- P99999, and P99999 :- Base, ~P0: one recursive
  // component of 100,000 names, through every check of the driver.
  using namespace testing;
  constexpr int n = 100000;
  auto name = [](int i) {
    std::string s = "P";
    s += std::to_string(i);
    return s;
  };
  JsonArray rules;
  // The rules are n - 1 links from the loop, the one for P99999 that closes the cycle, and Base,
  // which makes n + 1.
  rules.reserve(n + 1);
  for (int i = 0; i + 1 < n; ++i) {
    rules.push_back(rule(name(i), {entry("x", var("x"))}, {pred(name(i + 1), {entry("x", var("x"))})}, ""));
  }
  // The negated call back to P0 turns the chain into one component and is also what makes the
  // cycle a negative one.
  rules.push_back(rule(name(n - 1), {entry("x", var("x"))},
                       {pred("Base", {entry("x", var("x"))}), negation({pred(name(0), {entry("x", var("x"))})})}, ""));
  rules.push_back(rule("Base", {entry("x", num("1"))}, {}, ""));
  Json chain = program(std::move(rules));

  Messages messages = check_messages(chain);
  // One message for the negative cycle plus one missing annotation for each of the n members. The
  // check is fatal because the lines below index into the list.
  ASSERT_EQ(messages.size(), static_cast<size_t>(n) + 1);
  // The walk enters at P0 and members leave the component's stack last in, first out, so P99999
  // leads and P0 ends the text. Testing both ends avoids building the 100,000-name string.
  EXPECT_TRUE(messages[0].starts_with("Negative recursion cycle detected: P99999 -> P99998 -> "));
  EXPECT_TRUE(messages[0].ends_with(" -> P1 -> P0"));
  // P99999 reads Base, so the group has a base case; every member lacks
  // @Recursive, reported in ascending byte order.
  EXPECT_EQ(messages[1], missing_annotation("P0"));
  EXPECT_EQ(messages[2], missing_annotation("P1"));
  // P10 follows P1 because a name sorts directly before its own extensions; P2 comes much later.
  EXPECT_EQ(messages[3], missing_annotation("P10"));
}

}  // namespace
}  // namespace velorin::verifier
