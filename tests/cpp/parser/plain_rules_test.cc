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

// The facts the direct reading gives of a rule it takes are those rule_facts
// finds in its tree.
void expect_facts_of_tree(std::string_view statement) {
  RuleFacts facts;
  const std::optional<Json> rule = parse_plain_rule(span_of(statement), &facts);
  if (!rule) return;
  const RuleFacts found = rule_facts(*rule);
  EXPECT_EQ(facts.name, found.name) << statement;
  EXPECT_EQ(facts.distinct, found.distinct) << statement;
  EXPECT_EQ(facts.aggregating, found.aggregating) << statement;
}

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
      {"Kept(id:) :- Line(id:), ~Return(id:)", true},
      {"Active(id:) :- ~ Blocked(customer: id)", true},
      {"Revenue(c:, t? += a, n? Count= o) distinct :- Kept(c:, a:, o:)", true},
      {"Label(id:, l: a ++ \" (\" ++ b ++ \")\") :- C(id:, a:, b:)", true},
      {"M(v: a + b * c - d, w: a - b + c, u: a < b + 1 == c) :- N(a:, b:, c:, d:)", true},
      {"Card(id:, card: {name:, tier: T(x: 1)}, n: Size(skus)) :- C(id:, name:, skus:)", true},
      {"@Recursive(Reports, 8)", true},
      {"CardName(id:, name: card.name, z: r.a.b_2 ++ x) :- Card(id:, card:), card.n > 1", true},
      {"Pricey(s:) :- P(s:, p:), p > Avg{q :- P(price: q), ~Q(q:)}, 2 == Count{1}", true},
      {"Share(c:, s: Sum{t :- R(total: t)} / 2 % 3)", true},
      {"D(v: if a > 2 then a * 0.9 else \"x\", w? Max= if a then b else c) distinct :- A(a:, b:, c:)", true},
      {"S(p: Upper, q: {}) :- 1 + x <= Y(a: x), y == F(x) * 2", true},
      // Left to the general parser.
      {"Revenue(c:, t? += a) :- Kept(c:, a:)", false},                   // aggregation without distinct
      {"P(a: x) :- Q(a: x? Count= y)", false},                            // aggregation in a body
      {"Either(id:) :- Big(id:) | Silent(id:)", false},                  // disjunction
      {"P(a: Avg{x :- Q(x) | R(x)})", false},                            // disjunction in a combine
      {"P(a: r.B)", false},                                              // capital subscript
      {"P(a: r.b(1))", false},                                           // call of a subscript
      {"P(a: if r.then > 1 then 2 else 3)", false},                      // a keyword after a dot
      {"P(a: x) :- Q(r:), r.is == 1", false},                            // a keyword after a dot
      {"P(a: x+Avg{y})", false},                                         // one combine named «x+Avg»
      {"W(late: (d > 3)) :- D(d:)", false},                              // parentheses
      {"P(x_a:) :- Q(x_a:)", false},                                     // reserved name
      {"P(x: 1) limit 3", false},                                        // denotation
      {"P(limited: 1)", false},                                          // a head word inside a name
      {"P(a: 1, 2)", false},                                             // positional after named
      {"P(a: -1)", false},                                               // signed number
      {"P(a: 'x')", false},                                              // single-quoted string
      {"P(a: \"x\\\"y\")", false},                                  // backslash
      {"P(a: \"\"\"x\"\"\")", false},                              // triple-quoted string
      {"P(a: 1e5, b: Inf)", false},                                      // exponent, number word
      {"P(a: true)", false},                                             // word literal
      {"P(a: in)", false},                                               // keyword
      {"P(a: x) :- a = b", false},                                       // single "="
      {"P(a: x) :- a < b < c", false},                                   // two comparisons
      {"P(a: x) :- x 1<= 2", false},                                     // a concise combine
      {"P(a: x+F(y))", false},                                           // one call name «x+F»
      {"P(a: x) :- Q(a: x),", false},                                    // trailing comma
      {"D(v: if a then 1 else if b then 2 else 3)", false},              // else-if
      {"D(v: if\ta then 1 else 2)", false},                              // a tab after «if»
      {"D(v: if a then 1)", false},                                      // no else
      {"P(a: x // y)", false},                                           // not an operator
      {"P (a: x)", false},                                               // blank before the bracket
      {"P(a := 1)", false},                                              // functor shorthand
      {"F(x) --> x + 1", false},                                         // function shorthand
  };
  for (const Case& c : cases) {
    EXPECT_EQ(taken(c.statement), c.taken) << c.statement;
    expect_facts_of_tree(c.statement);
    const std::string program = std::string(c.statement) + ";";
    EXPECT_EQ(parsed(program, true), parsed(program, false)) << c.statement;
  }
}

// Every expression keeps its text: a chain whose first operand is a combine
// holding such a chain again copies the innermost text once per enclosing
// link. Past a bound on those copies the statement goes the general way.
TEST(PlainRules, StatementsCopyingMuchTextGoTheGeneralWay) {
  auto nested = [](int depth) {
    std::string x = "1";
    for (int level = 0; level < depth; ++level) {
      std::string links;
      for (int k = 0; k < 63; ++k) links += " * a";
      x = "A{" + x + "}" + links;
    }
    return x;
  };
  const std::string small = "P(x: " + nested(8) + ")";
  const std::string large = "P(x: " + nested(30) + ", y: " + nested(30) + ")";
  EXPECT_TRUE(taken(small));
  EXPECT_FALSE(taken(large));
  for (const std::string& statement : {small, large}) {
    const std::string program = statement + ";";
    EXPECT_EQ(parsed(program, true), parsed(program, false));
  }
}

// Statements built from the pieces the direct reading knows, and from some it
// must decline, with blanks of every kind and the occasional broken character.
class StatementMaker {
 public:
  explicit StatementMaker(uint32_t seed) : rng_(seed) {}

  // Half the statements are made of pieces the direct reading takes only.
  std::string statement() {
    depth_ = 0;
    noisy_ = chance(0.5);
    std::string s = chance(0.05) ? "@Ann" + call("", true).substr(0) : call("Head", true);
    if (chance(0.3) || head_aggregates_) s += !noisy_ || chance(0.85) ? pick({" distinct", "distinct", " distinct "}) : pick({" distinct distinct", " limit 2", " = 3"});
    if (chance(0.75)) {
      s += pick({" :- ", ":-", " :-\n  ", " :-\t"});
      const int conjuncts = 1 + static_cast<int>(rng_() % 3);
      for (int i = 0; i < conjuncts; ++i) {
        if (i > 0) s += pick({", ", ",", " ,\n "});
        const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
        if (r < 0.45) {
          s += call("Body", false);
        } else if (r < 0.6) {
          s += pick({"~", "~ ", "~\n"}) + call("Neg", false);
        } else {
          s += comparison();
        }
      }
    }
    if (noisy_ && chance(0.2)) corrupt(s);
    head_aggregates_ = false;
    return s;
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  std::string pick(std::initializer_list<const char*> items) {
    return *(items.begin() + rng_() % items.size());
  }

  // Mostly what the direct reading takes, sometimes what it must decline.
  std::string operand() {
    if (!noisy_ || chance(0.85)) {
      switch (rng_() % 6) {
        case 0: return pick({"a", "b", "total", "_", "x1", "order_id", "c"});
        case 1: return pick({"1", "0", "12.5", "007", "42"});
        case 2:
          return pick({"\"s\"", "\"\"", "\"a, b\"", "\"x == y\"", "\"p | q\"", "\"~n\"", "\"a:-b\"", "\"(\"",
                       "\"# not a comment\"", "\"${flag}\"", "\"it is in\"", "\"k? Sum= v\"", "\"a => b\"",
                       "\"it's\"", "\"`q`\"", "\"a // b /* c */\"", "\"x.y\"", "\"if a then b\"", "\"; \""});
        case 3:
          if (chance(0.5)) return pick({"Upper", "P1", "Nil", "NaN", "r.a", "r.a.b", "card.x_1", "r.2", "r.then", "r.in"});
          if (depth_ < 3) {
            ++depth_;
            std::string c = pick({"Avg{", "Count{", "Sum{ "}) + expression();
            if (chance(0.7)) {
              c += pick({" :- ", ":-"}) + call("In", false);
              if (chance(0.5)) c += pick({", ", ","}) + comparison();
              if (chance(0.3)) c += ", ~" + call("No", false);
            }
            --depth_;
            return c + pick({"}", " }"});
          }
          return "Count{1}";
        case 4:
          if (depth_ < 3) {
            ++depth_;
            std::string c = call("F", false);
            --depth_;
            return c;
          }
          return "Q()";
        default:
          if (depth_ < 3) {
            ++depth_;
            std::string r = "{" + fields(false) + pick({"}", " }"});
            --depth_;
            return r;
          }
          return "{}";
      }
    }
    return pick({"in", "x_y", "true", "nan", "aB", "if", "limited", "1.", "1e3", "-2", "3u", "99999999999999999999",
                 "[1, 2]", "'q'", "a[0]", "\"limit\"", "Avg{x | y}", "(a)", "\"\\\"\"", "r.B", "r.b(1)",
                 "r.", "a.b[0]", "Avg{x :- }", "combine += 1"});
  }
  std::string op() {
    return !noisy_ || chance(0.9) ? pick({" + ", "+", " - ", " * ", "*", " ++ ", " == ", " != ", "!=", " < ", " > ", " <= ", "<=",
                                          ">=", " >= ", " / ", "/", " % "})
                       : pick({" = ", " // ", " && ", " -> ", " in ", "<-", " ! ", " || ", " ^ ", "/*"});
  }
  std::string expression() {
    if (chance(0.05)) {
      return std::string(noisy_ ? pick({"if ", "if\t", "if\n"}) : "if ") + arithmetic() + pick({" then ", " then\n"}) +
             arithmetic() + (noisy_ && chance(0.3) ? pick({" ", " else if a then 1 else ", "else "}) : " else ") +
             arithmetic();
    }
    std::string e = operand();
    const int links = chance(0.5) ? 0 : 1 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < links; ++i) e += op() + operand();
    return e;
  }
  std::string fields(bool head) {
    std::string s;
    const int count = static_cast<int>(rng_() % 4);
    bool named = false;
    for (int i = 0; i < count; ++i) {
      if (i > 0) s += pick({", ", ",", " , "});
      if (!named && chance(0.25)) {
        s += expression();
        continue;
      }
      named = true;
      const std::string name = !noisy_ || chance(0.85) ? pick({"a", "b", "total", "_", "c2", "order_id"})
                                            : pick({"x_y", "in", "aB", "limit_x", "Up"});
      if (head && chance(0.2)) {
        head_aggregates_ = true;
        s += name + (noisy_ ? pick({"? ", "?", " ? "}) : "?") +
             (noisy_ ? pick({"+", "Count", "Max", "++", "*", "List", "-", "count"}) : pick({"+", "Count", "Max", "List"})) +
             (noisy_ ? pick({"= ", "=", " = "}) : "= ") + (chance(0.8) ? operand() : arithmetic());
      } else if (chance(0.3)) {
        s += name + (!noisy_ || chance(0.9) ? ":" : " :");
      } else {
        s += name + (!noisy_ || chance(0.9) ? pick({": ", ":", ":\n", ":\t"}) : pick({":=", " : ", "::"})) +
             expression();
      }
    }
    return s;
  }
  std::string call(const char* name, bool head) {
    std::string s = name + std::to_string(rng_() % 3) + (!noisy_ || chance(0.9) ? pick({"(", "( "}) : " (");
    return s + fields(head) + pick({")", ")", " )"});
  }
  // Operators of arithmetic only, spaced apart.
  std::string arithmetic() {
    std::string e = operand();
    const int links = chance(0.6) ? 0 : 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < links; ++i) e += pick({" + ", " - ", " * ", " ++ "}) + operand();
    return e;
  }
  std::string comparison() {
    if (noisy_) return expression() + op() + expression();
    return arithmetic() + pick({" == ", " != ", " < ", " > ", " <= ", " >= ", "<", ">", "=="}) + arithmetic();
  }
  void corrupt(std::string& s) {
    const char* bits[] = {"~", "|", "(", ")", "\"", "'", "{", "}", "#", ",", ":", "-", "=", "\\", "`", "?", "@"};
    const size_t at = rng_() % (s.size() + 1);
    s.insert(at, bits[rng_() % std::size(bits)]);
  }

  std::mt19937 rng_;
  int depth_ = 0;
  bool noisy_ = false;
  bool head_aggregates_ = false;
};

TEST(PlainRules, EveryStatementParsesAsWithoutTheDirectReading) {
  StatementMaker maker(20261214);
  size_t direct = 0;
  const size_t rounds = 20000;
  for (size_t i = 0; i < rounds; ++i) {
    const std::string statement = maker.statement();
    if (taken(statement)) ++direct;
    expect_facts_of_tree(statement);
    const std::string program = "Base(a: 1);\n" + statement + ";\n";
    ASSERT_EQ(parsed(program, true), parsed(program, false)) << statement;
  }
  // The maker must reach the direct reading often enough to test it.
  EXPECT_GT(direct, rounds / 8);
}

}  // namespace
}  // namespace velorin::parser
