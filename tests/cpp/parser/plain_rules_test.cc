// The direct reading of plain statements: which statements it takes, and that
// every program parses to the same tree (or fails with the same error) with
// it as without it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tree_shape.h"
#include "velorin/parser/parse.h"
#include "velorin/parser/plain_rule.h"

namespace velorin::parser {
namespace {

using testing::span_of;

class DirectReading {
 public:
  explicit DirectReading(bool on) { plain_rules_enabled() = on; }
  ~DirectReading() { plain_rules_enabled() = true; }
};

// The whole file's tree as text, or the error it fails with.
std::string parsed(const std::string& program, bool direct) {
  DirectReading reading(direct);
  try {
    return parse_file(program, std::nullopt, {}).to_string_fmt(false);
  } catch (const ParsingException& e) {
    return "error: " + e.message + " @ " + std::string(e.location.view());
  }
}

bool taken(std::string_view statement) { return parse_plain_rule(span_of(statement)).has_value(); }

TEST(PlainRules, TakesTheCommonShapesAndDeclinesTheRest) {
  struct Case {
    const char* statement;
    bool taken;
  };
  const Case cases[] = {
      {R"(Customer(id: 1, name: "Ada", region: "north", manager: 0))", true},
      {"Big(customer:, total:) :- Revenue(customer:, total:), total > 20", true},
      {"Line(order_id:, amount: qty * price) :- Order(order_id:, sku:, qty:), Product(sku:, price:)", true},
      {"Reports(boss:, member:) distinct :- Customer(id: member, manager: boss), boss > 0", true},
      {"T(x, y, z: 2.5) :- U(x, y), x != y, y == \"a b\"", true},
      {"E() :- F( )", true},
      {"P(x:)distinct:-Q(x:)", true},
      {"P(a: \"x, y: (z) | ~w :- v\")", true},
      {"P(a: x ++ \"-\") :- Q(a: x)", true},
      // Left to the general parser.
      {"Kept(id:) :- Line(id:), ~Return(id:)", false},                   // negation
      {"Revenue(c:, t? += a) distinct :- Kept(c:, a:)", false},          // aggregation
      {"Label(id:, l: a ++ b ++ c) :- C(id:, a:, b:, c:)", false},       // operator chain
      {"Card(id:, card: {name:}) :- C(id:, name:)", false},              // record literal
      {"CardName(id:, name: card.name) :- Card(id:, card:)", false},     // subscript
      {"Either(id:) :- Big(id:) | Silent(id:)", false},                  // disjunction
      {"@Recursive(Reports, 8)", false},                                 // annotation
      {"P(x_a:) :- Q(x_a:)", false},                                     // reserved name
      {"P(x: 1) limit 3", false},                                        // denotation
      {"P(limited: 1)", false},                                          // a head word inside a name
      {"P(a: 1, 2)", false},                                             // positional after named
      {"P(a: -1)", false},                                               // signed number
      {"P(a: 'x')", false},                                              // single-quoted string
      {"P(a: \"x\\\"y\")", false},                                       // backslash
      {"P(a: \"\"\"x\"\"\")", false},                                    // triple-quoted string
      {"P(a: 1e5)", false},                                              // exponent
      {"P(a: inf)", false},                                              // number word
      {"P(a: true)", false},                                             // word literal
      {"P(a: in)", false},                                               // keyword
      {"P(a: x) :- a = b", false},                                       // single "="
      {"P(a: x) :- Q(a: x),", false},                                    // trailing comma
      {"P (a: x)", false},                                               // blank before the bracket
      {"P(a := 1)", false},                                              // functor shorthand
      {"F(x) --> x + 1", false},                                         // function shorthand
  };
  for (const Case& c : cases) {
    EXPECT_EQ(taken(c.statement), c.taken) << c.statement;
    const std::string program = std::string(c.statement) + ";";
    EXPECT_EQ(parsed(program, true), parsed(program, false)) << c.statement;
  }
}

// Statements built from the pieces the direct reading knows, and from some it
// must decline, with blanks of every kind and the occasional broken character.
class StatementMaker {
 public:
  explicit StatementMaker(uint32_t seed) : rng_(seed) {}

  std::string statement() {
    std::string s = call("Head", true);
    if (chance(0.2)) s += pick({" distinct", "distinct", " distinct ", " distinct distinct", " limit 2"});
    if (chance(0.75)) {
      s += pick({" :- ", ":-", " :-\n  ", " :-\t"});
      const int conjuncts = 1 + static_cast<int>(rng_() % 3);
      for (int i = 0; i < conjuncts; ++i) {
        if (i > 0) s += pick({", ", ",", " ,\n "});
        s += chance(0.6) ? call("Body", false) : comparison();
      }
    }
    if (chance(0.15)) corrupt(s);
    return s;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::string pick(std::initializer_list<const char*> items) {
    return *(items.begin() + rng_() % items.size());
  }

  // Mostly what the direct reading takes, sometimes what it must decline.
  std::string operand() {
    if (chance(0.8)) {
      switch (rng_() % 3) {
        case 0: return pick({"a", "b", "total", "_", "x1", "order_id", "c"});
        case 1: return pick({"1", "0", "12.5", "007", "42"});
        default: return pick({"\"s\"", "\"\"", "\"a, b\"", "\"x == y\"", "\"p | q\"", "\"~n\"", "\"a:-b\"",
                              "\"(\"", "\"# not a comment\"", "\"${flag}\"", "\"it is in\""});
      }
    }
    return pick({"in", "x_y", "true", "nan", "aB", "if", "limited", "1.", "1e3", "-2", "3u", "99999999999999999999",
                 "F(a)", "Upper", "[1, 2]", "{a: 1}", "r.f", "'q'", "a[0]", "\"limit\""});
  }
  std::string expression() {
    std::string e = operand();
    if (chance(0.35)) {
      e += chance(0.85) ? pick({" + ", "+", " - ", " * ", " ++ ", " == ", " != ", " < ", " > ", " <= ", ">="})
                      : pick({" = ", " / ", " && ", " -> ", " in ", "<-", " ! "});
      e += operand();
      if (chance(0.15)) e += pick({" + ", " * "}) + operand();
    }
    return e;
  }
  std::string field(bool& named) {
    if (!named && chance(0.25)) return expression();
    named = true;
    const std::string name = chance(0.85) ? pick({"a", "b", "total", "_", "c2", "order_id"})
                                          : pick({"x_y", "in", "aB", "limit_x", "Up"});
    if (chance(0.3)) return name + (chance(0.9) ? ":" : " :");
    return name + (chance(0.9) ? pick({": ", ":", ":\n", ":\t"}) : pick({":=", " : ", "::"})) + expression();
  }
  std::string call(const char* name, bool head) {
    std::string s = name + std::to_string(rng_() % 3) + (chance(0.9) ? pick({"(", "( "}) : " (");
    const int fields = static_cast<int>(rng_() % 4);
    bool named = false;
    for (int i = 0; i < fields; ++i) {
      if (i > 0) s += pick({", ", ",", " , "});
      s += field(named);
    }
    if (head && chance(0.05)) s += ", t? += a";
    return s + pick({")", ")", " )"});
  }
  std::string comparison() {
    return operand() +
           (chance(0.85) ? pick({" > ", " < ", " == ", " != ", " <= ", " >= ", "<"}) : pick({" = ", " in ", " => ", " + "})) +
           operand();
  }
  void corrupt(std::string& s) {
    const char* bits[] = {"~", "|", "(", ")", "\"", "'", "{", "#", ",", ":", "-", "=", "\\", "`"};
    const size_t at = rng_() % (s.size() + 1);
    s.insert(at, bits[rng_() % std::size(bits)]);
  }

  std::mt19937 rng_;
};

TEST(PlainRules, EveryStatementParsesAsWithoutTheDirectReading) {
  StatementMaker maker(20261214);
  size_t direct = 0;
  const size_t rounds = 20000;
  for (size_t i = 0; i < rounds; ++i) {
    const std::string statement = maker.statement();
    if (taken(statement)) ++direct;
    const std::string program = "Base(a: 1);\n" + statement + ";\n";
    ASSERT_EQ(parsed(program, true), parsed(program, false)) << statement;
  }
  // The maker must reach the direct reading often enough to test it.
  EXPECT_GT(direct, rounds / 8);
}

}  // namespace
}  // namespace velorin::parser
