// The indexed splitting and stripping must answer exactly like the plain
// walker for every sub-span of an indexed text: same pieces, same errors.
#include "velorin/parser/walk_index.h"

#include <gtest/gtest.h>

#include <random>

#include "velorin/parser/parse.h"

namespace velorin::parser {
namespace {

std::string cut_offsets(const std::vector<SpanString>& pieces) {
  std::string out;
  for (const SpanString& p : pieces) out += std::to_string(p.start()) + "-" + std::to_string(p.end()) + ",";
  return out;
}

template <typename F>
std::string outcome(F f) {
  try {
    return f();
  } catch (const ParsingException& e) {
    return e.message + "@" + std::to_string(e.location.start()) + ":" + std::to_string(e.location.end());
  }
}

// Compares both forms of every operation on one sub-span.
void expect_same(const SpanString& s, std::string_view separator) {
  SCOPED_TRACE("span [" + s.to_string() + "] separator [" + std::string(separator) + "]");
  EXPECT_EQ(outcome([&] { return cut_offsets(fast::split_raw(s, separator)); }),
            outcome([&] { return cut_offsets(velorin::split_raw(s, separator)); }));
  EXPECT_EQ(outcome([&] { return std::to_string(fast::piece_count(s, separator)); }),
            outcome([&] { return std::to_string(velorin::split_raw(s, separator).size()); }));
  EXPECT_EQ(outcome([&] { return cut_offsets(fast::split_raw_if_cut(s, separator)); }), outcome([&] {
              std::vector<SpanString> pieces = velorin::split_raw(s, separator);
              if (pieces.size() < 2) pieces.clear();
              return cut_offsets(pieces);
            }));
  EXPECT_EQ(outcome([&] {
              auto [a, b] = fast::split_in_two(s, separator);
              return cut_offsets({a, b});
            }),
            outcome([&] {
              auto [a, b] = velorin::split_in_two(s, separator);
              return cut_offsets({a, b});
            }));
  EXPECT_EQ(outcome([&] {
              auto [a, b] = fast::split_in_one_or_two(s, separator);
              return cut_offsets({a, b.value_or(SpanString())});
            }),
            outcome([&] {
              auto [a, b] = velorin::split_in_one_or_two(s, separator);
              return cut_offsets({a, b.value_or(SpanString())});
            }));
  EXPECT_EQ(outcome([&] { return cut_offsets(fast::split(s, separator)); }),
            outcome([&] { return cut_offsets(velorin::split(s, separator)); }));
  EXPECT_EQ(outcome([&] { return cut_offsets({fast::strip(s)}); }),
            outcome([&] { return cut_offsets({velorin::strip(s)}); }));
  EXPECT_EQ(fast::is_whole(s), velorin::is_whole(s));
}

TEST(WalkIndex, TrickySpans) {
  // Spans that close brackets opened before them, end just before a triple
  // quote or a comment opener, follow comments, or hold unmatched brackets.
  const std::string text = "f((a) + (b), [c, d]) + \"\"\"x, y\"\"\" + 'p\\'q' # c, d\n + g(x)/*, */ + (e) (f) ] , h";
  const size_t threshold = walk_index_threshold();
  walk_index_threshold() = 0;
  {
    SpanString root(text);
    IndexScope scope(root, 3000);
    const std::pair<size_t, size_t> spans[] = {{0, 80},  {1, 20},  {2, 19},  {2, 11},  {3, 10},
                                               {3, 4},   {21, 23}, {22, 24}, {24, 30}, {0, 57},
                                               {53, 58}, {50, 80}, {63, 74}, {66, 73}, {66, 69}};
    for (auto [from, to] : spans)
      for (std::string_view separator : {",", "+", " ", "|", "/", "=>"}) expect_same(root.sub(from, to), separator);
  }
  walk_index_threshold() = threshold;
}

TEST(WalkIndex, RandomSpansOfRandomTexts) {
  const std::vector<std::string> tokens = {"a",  " ", ",", "(",  ")",  "[",    "]",  "{",  "}",
                                           "\"", "'", "`", "\\", "#",  "\n",   "/*", "*/", "\"\"\"",
                                           "/",  "*", "|", "||", "=>", " in ", "x",  "+"};
  const std::vector<std::string> separators = {",", "|", "=>", " in ", "in", "+", " ", "\n", "/", "*", "||"};
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    // Half the texts keep quotes and comments rare, so that most spans start
    // at positions the index can answer for.
    const bool rare_quotes = round % 2 == 1;
    std::string text;
    while (text.size() < 600) {
      const std::string& t = tokens[rng() % tokens.size()];
      if (rare_quotes && std::string_view("\"'`\\#/*").find(t[0]) != std::string_view::npos && rng() % 20) continue;
      text += t;
    }
    SpanString root(text);
    std::optional<IndexScope> scope;
    try {
      scope.emplace(root, 3000);
    } catch (const ParsingException&) {
      continue;
    }
    for (int q = 0; q < 150; ++q) {
      size_t a = rng() % (text.size() + 1), b = rng() % (text.size() + 1);
      if (a > b) std::swap(a, b);
      expect_same(root.sub(a, b), separators[rng() % separators.size()]);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(WalkIndex, SeparatorsOfSeveralCharacters) {
  // Texts where the first character of a separator is common and the others
  // are rare, beside brackets, strings and comments that hide them.
  const std::vector<std::string> tokens = {"a", " ", ",", "(", ")", "[",  "]",  "\"", "'",  "#", "\n",
                                           "-", "-", "-", ":", "=", ">",  "/*", "*/", "/",  "*", "x"};
  const std::vector<std::string> separators = {"-->", ":=", ":-", "->", "==", "-/-", "*/", "x-", "- ", "a:", "x\""};
  {
    // A separator whose later character opens a string or a comment there.
    SpanString root(std::string("f(a) x\"s"));
    IndexScope scope(root, 3000);
    const std::string text = root.to_string();
    for (std::string_view separator : {"x\"", "x\"s", ") x\""}) expect_same(root.sub(0, text.size()), separator);
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    while (text.size() < 300) {
      const std::string& t = tokens[rng() % tokens.size()];
      if (std::string_view("\"'#/*>=").find(t[0]) != std::string_view::npos && rng() % 8) continue;
      text += t;
    }
    SpanString root(text);
    std::optional<IndexScope> scope;
    try {
      scope.emplace(root, 3000);
    } catch (const ParsingException&) {
      continue;
    }
    for (int q = 0; q < 100; ++q) {
      size_t a = rng() % (text.size() + 1), b = rng() % (text.size() + 1);
      if (a > b) std::swap(a, b);
      expect_same(root.sub(a, b), separators[rng() % separators.size()]);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(WalkIndex, ClosingBracket) {
  const std::string text = std::string(600, ' ') + "f(a, (b), \")\") + g[1]";
  IndexScope scope(SpanString(text), 3000);
  SpanString root(text);
  SpanString call = root.sub(600, text.size());
  EXPECT_EQ(fast::closing_bracket(call, 1), std::optional<size_t>(13));
  EXPECT_EQ(fast::closing_bracket(call.sub(0, 10), 1), std::nullopt);  // the walk ends first
}

TEST(WalkIndex, StatementIndexAnswersForItsParts) {
  // A statement index serves the scopes opened on its parts; depth errors
  // still come from those scopes, located as their own walks find them.
  const std::string text = "P(x) :- Q(" + std::string(40, '(') + "x" + std::string(40, ')') + "), R(y, \"a,b\")";
  SpanString root(text);
  StatementIndexScope statement(root, 3000);
  const size_t body = text.find("Q(");
  {
    IndexScope scope(root.sub(body, text.size()), 3000);
    for (std::string_view separator : {",", "(", ")", "\""}) {
      expect_same(root.sub(body, text.size()), separator);
      expect_same(root.sub(body + 2, body + 60), separator);
    }
    expect_same(root.sub(text.find("R("), text.size()), ",");
  }
  try {
    IndexScope scope(root.sub(body, text.size()), 30);
    FAIL() << "expected an error";
  } catch (const ParsingException& e) {
    EXPECT_EQ(e.message, "Expression is nested too deeply.");
    EXPECT_EQ(e.location.start(), body + 31);  // the 31st bracket, counting the call's own
  }
  // The failed scope left the statement index in place.
  expect_same(root.sub(0, text.size()), ":-");
}

TEST(WalkIndex, DepthBeyondBoundFailsWhereItIsReached) {
  const std::string text = std::string(5000, '[');
  try {
    IndexScope scope(SpanString(text), 3000);
    FAIL() << "expected an error";
  } catch (const ParsingException& e) {
    EXPECT_EQ(e.message, "Expression is nested too deeply.");
    EXPECT_EQ(e.location.start(), 3000u);
  }
}

// Whole files parse the same with the statement indexes (built from the walk
// that takes the comments out, or walked again where that walk cannot vouch)
// as without any index: same rules, same errors.
TEST(WalkIndex, FilesParseAsWithoutIndexes) {
  const std::string deep = "P(x) :- Q(" + std::string(3100, '(') + "x" + std::string(3100, ')') + ");";
  const std::string nearly_deep = "P(x) :- Q(" + std::string(2990, '(') + "x" + std::string(2990, ')') + ");";
  const std::string cases[] = {
      "P(x) :- Q(x), R(x, \"a;b\"); # note (\n Q(1); Q(2) /* ; */ ;",
      "(P(x) :- Q(x), (R(x)))  ;  ((Q(1)));",
      "P(x) :- Q(x) # \"\nR(1) :- x == \"/\"/* c */, Q(2);",
      "P(\"\"\"a;\"b\"\"\") :- Q(x);\n Q('it''s; (') :- R(`a;b`);",
      "P(x) distinct :- Q(x, y), (y > 1 | y < 0);\nP(x) distinct :- R(x);",
      "F(x) --> x + 1; G := H(a: 1); P(x) limit 10 :- Q(x);",
      "P(x) :- Q(x));",
      "P(x) :- Q(\"a\nb\");",
      "P(x) :- Q(x),, R(x);",
      deep,
      nearly_deep,
  };
  auto run = [](const std::string& source) {
    return outcome([&] { return parse_file(source, std::nullopt, {}).to_string_fmt(false); });
  };
  for (const std::string& source : cases) {
    SCOPED_TRACE(source.substr(0, 80));
    const std::string indexed = run(source);
    const size_t threshold = walk_index_threshold();
    walk_index_threshold() = size_t{1} << 40;
    const std::string plain = run(source);
    walk_index_threshold() = threshold;
    EXPECT_EQ(indexed, plain);
  }
}

}  // namespace
}  // namespace velorin::parser
