// Types: text forms, equality and the intersection table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velorin/compiler/types/intersection.h"
#include "velorin/compiler/types/narrowing.h"
#include "velorin/compiler/types/types.h"

namespace velorin::compiler::type_inference {
namespace {

Type open(Type::Fields fields) { return Type::open_record(std::move(fields)); }
Type closed(Type::Fields fields) { return Type::closed_record(std::move(fields)); }
Type list(Type t) { return Type::list(std::move(t)); }
const Type kAny = Type::any();
const Type kAtomic = Type::atomic();
const Type kNumber = Type::number();
const Type kString = Type::string();
const Type kBool = Type::boolean();

TEST(TypesText, ExactForms) {
  struct Case {
    Type type;
    const char* text;
  };
  const std::vector<Case> cases = {
      {kAny, "any"},
      {kAtomic, "atomic"},
      {kNumber, "number"},
      {kString, "string"},
      {kBool, "bool"},
      {list(kNumber), "[number]"},
      {list(list(kAny)), "[[any]]"},
      {closed({}), "{}"},
      {open({}), "{}"},
      {closed({{"a", kString}, {"b", list(kAny)}}), "{a: string, b: [any]}"},
      {open({{"a", kString}, {"b", list(kAny)}}), "{a: string, b: [any]}"},
      {list(closed({{"x", closed({{"y", kBool}})}})), "[{x: {y: bool}}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.type.to_string(), c.text);
}

TEST(TypesText, RecordFieldsPrintSortedByBytes) {
  Type::Fields fields;
  fields.emplace("z", kNumber);
  fields.emplace("a", kString);
  fields.emplace("B", kBool);  // upper case sorts before lower case
  EXPECT_EQ(closed(fields).to_string(), "{B: bool, a: string, z: number}");
}

TEST(TypesEquality, Table) {
  struct Case {
    Type a;
    Type b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {kNumber, kNumber, true},
      {kNumber, kAtomic, false},
      {kAny, kNumber, false},
      {list(kNumber), list(kNumber), true},
      {list(kNumber), list(kString), false},
      {list(kAny), closed({}), false},
      {closed({{"a", kNumber}}), closed({{"a", kNumber}}), true},
      {closed({{"a", kNumber}}), closed({{"a", kNumber}, {"b", kNumber}}), false},
      {closed({{"a", kNumber}}), closed({{"a", kString}}), false},
      // An open record equals a closed one that has its fields (and maybe more).
      {open({{"a", kNumber}}), closed({{"a", kNumber}, {"b", kString}}), true},
      {closed({{"a", kNumber}, {"b", kString}}), open({{"a", kNumber}}), true},
      {open({{"a", kNumber}}), closed({{"b", kString}}), false},
      {open({{"a", kAny}}), closed({{"a", kNumber}}), false},
      {open({}), closed({{"q", kBool}}), true},
      // Two open records agree when the fields both know agree.
      {open({{"a", kNumber}}), open({{"b", kString}}), true},
      {open({{"a", kNumber}, {"b", kBool}}), open({{"b", kString}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(c.b == c.a, c.equal) << c.b << " vs " << c.a;
  }
}

// The result's text, or "error: " + the mismatch text.
std::string outcome(const TypeResult& result) {
  return result.ok() ? result.type().to_string() : "error: " + result.error().to_string();
}

TEST(TypesIntersection, Table) {
  const Type abc = closed({{"a", kNumber}, {"b", kString}});
  struct Case {
    Type a;
    Type b;
    const char* result;
  };
  const std::vector<Case> cases = {
      {kNumber, kAtomic, "number"},
      {kAtomic, kNumber, "number"},
      {kAtomic, kString, "string"},
      {kAtomic, kAtomic, "atomic"},
      {kBool, kBool, "bool"},
      {kAny, list(kNumber), "[number]"},
      {abc, kAny, "{a: number, b: string}"},
      {kAtomic, kBool, "error: Type mismatch: cannot match bool with atomic at (0, 0)"},
      {kBool, kAtomic, "error: Type mismatch: cannot match bool with atomic at (0, 0)"},
      {kString, kNumber, "error: Type mismatch: cannot match number with string at (0, 0)"},
      {kNumber, kString, "error: Type mismatch: cannot match number with string at (0, 0)"},
      {kBool, kNumber, "error: Type mismatch: cannot match bool with number at (0, 0)"},
      {list(kAny), list(kNumber), "[number]"},
      {list(list(kAtomic)), list(list(kString)), "[[string]]"},
      // An element mismatch names the elements, not the lists.
      {list(kString), list(kNumber), "error: Type mismatch: cannot match number with string at (0, 0)"},
      {list(kNumber), kNumber, "error: Type mismatch: cannot match number with [number] at (0, 0)"},
      {kAtomic, list(kAny), "error: Type mismatch: cannot match atomic with [any] at (0, 0)"},
      {closed({}), list(kAny), "error: Type mismatch: cannot match [any] with {} at (0, 0)"},
      {kString, open({}), "error: Type mismatch: cannot match string with {} at (0, 0)"},
      {open({{"a", kAny}}), open({{"b", kNumber}}), "{a: any, b: number}"},
      {open({{"a", kAny}}), abc, "{a: number, b: string}"},
      {abc, open({{"a", kAny}}), "{a: number, b: string}"},
      {open({{"c", kAny}}), abc, "error: Type mismatch: cannot match {c: any} with {a: number, b: string} at (0, 0)"},
      {open({{"a", kBool}}), abc, "error: Type mismatch: cannot match bool with number at (0, 0)"},
      {closed({{"a", kAny}, {"b", kString}}), abc, "{a: number, b: string}"},
      {closed({{"a", kNumber}}), closed({{"b", kNumber}}),
       "error: Type mismatch: cannot match {a: number} with {b: number} at (0, 0)"},
      {closed({{"a", kNumber}}), abc,
       "error: Type mismatch: cannot match {a: number} with {a: number, b: string} at (0, 0)"},
      {closed({{"a", kString}}), closed({{"a", kNumber}}),
       "error: Type mismatch: cannot match number with string at (0, 0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(intersect(c.a, c.b, {0, 0})), c.result) << c.a << " & " << c.b;
}

TEST(TypesIntersection, ScalarShortcutAgreesWithIntersect) {
  // Every pair of the kinds, payloads included, which the shortcut leaves to intersect.
  const std::vector<Type> types = {kAny, kAtomic, kNumber, kString, kBool, list(kNumber), open({}), closed({})};
  for (const Type& a : types) {
    for (const Type& b : types) {
      const std::optional<Type::Kind> kind = intersect_scalars(a.kind(), b.kind());
      const TypeResult full = intersect(a, b, {0, 0});
      if (!kind) {
        EXPECT_TRUE(!full.ok() || a.is_list() || a.is_record() || b.is_list() || b.is_record()) << a << " & " << b;
        continue;
      }
      ASSERT_TRUE(full.ok()) << a << " & " << b;
      EXPECT_EQ(scalar_type(*kind).to_string(), full.type().to_string()) << a << " & " << b;
    }
  }
}

TEST(TypesIntersection, RecordOpennessFollowsTheCombination) {
  const Type abc = closed({{"a", kNumber}, {"b", kString}});
  EXPECT_TRUE(intersect(open({{"a", kAny}}), open({{"b", kNumber}}), {0, 0}).type().is_open());
  EXPECT_FALSE(intersect(open({{"a", kAny}}), abc, {0, 0}).type().is_open());
  EXPECT_FALSE(intersect(abc, abc, {0, 0}).type().is_open());
  // A closed record keeps exactly its own fields.
  EXPECT_EQ(intersect(open({}), abc, {0, 0}).type().fields().size(), 2u);
}

TEST(TypesIntersection, ErrorCarriesTheCallersBounds) {
  TypeResult result = intersect(kNumber, kString, {3, 17});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().left, kNumber);
  EXPECT_EQ(result.error().right, kString);
  EXPECT_EQ(result.error().to_string(), "Type mismatch: cannot match number with string at (3, 17)");
  EXPECT_EQ(intersect(kNumber, kString, {-1, 2}).error().to_string(),
            "Type mismatch: cannot match number with string at (-1, 2)");
}

TEST(TypesIntersection, ListElement) {
  EXPECT_EQ(outcome(intersect_list_element(list(kAtomic), kNumber, {0, 0})), "number");
  EXPECT_EQ(outcome(intersect_list_element(list(kAny), closed({}), {0, 0})), "{}");
  // Only a list may stand in the list position; not even Any.
  EXPECT_EQ(outcome(intersect_list_element(kAny, kNumber, {0, 0})),
            "error: Type mismatch: cannot match any with number at (0, 0)");
  EXPECT_EQ(outcome(intersect_list_element(kString, kString, {1, 2})),
            "error: Type mismatch: cannot match string with string at (1, 2)");
  EXPECT_EQ(outcome(intersect_list_element(list(kBool), kNumber, {0, 0})),
            "error: Type mismatch: cannot match bool with number at (0, 0)");
}

TEST(TypesIntersection, DeepListsDoNotExhaustTheStack) {
  // As deep as the parser lets list literals nest.
  Type a = kAny;
  Type b = kNumber;
  for (int i = 0; i < 3000; ++i) {
    a = list(std::move(a));
    b = list(std::move(b));
  }
  TypeResult result = intersect(a, b, {0, 0});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.type(), b);
  EXPECT_EQ(result.type().to_string().size(), 6000u + 6u);
}

}  // namespace
}  // namespace velorin::compiler::type_inference
