// Type checking of parsed programs: the column types each predicate gets and
// the first type error, as program construction sees them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/types/inference.h"
#include "velorin/parser/parse.h"

namespace velorin::compiler::type_inference {
namespace {

// Predicate -> column -> type text, or the error message.
std::string check(const std::string& source) {
  Json program = parser::parse_file(source, std::nullopt, {});
  try {
    std::string out;
    for (const auto& [name, columns] : run_typechecker(program.at("rule").as_array())) {
      out += name + "(";
      bool first = true;
      for (const auto& [column, type] : columns) {
        out += (first ? "" : ", ") + column + ": " + type.to_string();
        first = false;
      }
      out += ") ";
    }
    return out;
  } catch (const CompileError& error) {
    return error.message;
  }
}

TEST(TypesPrograms, ColumnTypesAndErrors) {
  struct Case {
    const char* source;
    const char* result;
  };
  const std::vector<Case> cases = {
      // Only predicates that some rule defines are reported.
      {"Q(y: a + b) :- P(a:, b:);", "Q(y: number) "},
      {"Q(s: x ++ \"!\") :- P(x:);", "Q(s: string) "},
      {"P(b: 1 < 2);", "P(b: bool) "},
      {"P(x:) :- x > \"a\";", "P(x: any) "},
      {"P(x:) :- x == 1;", "P(x: any) "},
      {"P(r: Range(5));", "P(r: [number]) "},
      {"P(r:) :- r == Range(5);", "P(r: any) "},
      {"P(n: Num(s), t: Str(n)) :- Q(s:);", "P(n: number, t: string) "},
      // Columns of a defined predicate also sit, untyped, in its callers' graphs.
      {"Q(s: 1); Z(y:) :- Q(s: y);", "Q(bralix_value: any, s: any) Z(y: any) "},
      {"Q(s: 1); A(y:) :- Q(s: y);", "A(y: any) Q(bralix_value: any, s: number) "},
      {"P(l: [1, 2], e: [], r: {b: \"x\", a: [true]});", "P(e: [any], l: [number], r: {a: [bool], b: string}) "},
      {"F(x) = x + 1;", "F(bralix_value: number, col0: any) "},
      {"P(x:) :- x == 1 + \"a\";", "Type inference error: Type mismatch: cannot match number with string at (0, 0)"},
      {"P(x: Str(1));", "Type inference error: Type mismatch: cannot match number with string at (0, 0)"},
      {"P(x: true < 2);", "Type inference error: Type mismatch: cannot match bool with atomic at (0, 0)"},
      {"P(x:) :- x in 1;", "Type inference error: Type mismatch: cannot match number with any at (0, 0)"},
      {"P(x: Range(5) ++ \"a\");", "Type inference error: Type mismatch: cannot match string with [number] at (0, 0)"},
      // Annotations are converted like rules but never reported.
      {"@Engine(\"psql\"); P(x: 1);", "P(x: number) "},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.source), c.result) << c.source;
}

TEST(TypesPrograms, NullEquationRunsToThePassLimitAndSucceeds) {
  EXPECT_EQ(check("P(x:) :- Q(x:), null == 1;"), "P(x: any) ");
}

}  // namespace
}  // namespace velorin::compiler::type_inference
