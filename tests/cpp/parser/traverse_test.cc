// Text walker, splitting, stripping, comment removal and error rendering.
#include <gtest/gtest.h>

#include "velorin/parser/traverse.h"

namespace velorin {
namespace {

std::vector<std::string> texts(const std::vector<SpanString>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(s.to_string());
  return out;
}

TEST(SplitRaw, CutsOnlyAtTopLevel) {
  struct Case {
    std::string text, sep;
    std::vector<std::string> pieces;
  };
  std::vector<Case> cases = {
      {"a,(b,c),'d,e'", ",", {"a", "(b,c)", "'d,e'"}},
      {"a||b|c", "|", {"a||b", "c"}},
      {"x in list, within", "in", {"x ", " list, within"}},
      {"a # b, c\n, d", ",", {"a # b, c\n", " d"}},
      {"a /* , */ ,b", ",", {"a /* , */ ", "b"}},
      {"\"x,y\",`p,q`,\"\"\"m,n\"\"\"", ",", {"\"x,y\"", "`p,q`", "\"\"\"m,n\"\"\""}},
      {"'a\\',b',c", ",", {"'a\\',b'", "c"}},
      {"f(x) :- g(x)", ":-", {"f(x) ", " g(x)"}},
      {"xdistinct distinct", "distinct", {"xdistinct ", ""}},
      {"distinct_x", "distinct", {"", "_x"}},  // underscore is not a word character
      {"abc", "", {"abc"}},
      {"", ",", {""}},
      {"a,", ",", {"a", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(split_raw(SpanString(c.text), c.sep)), c.pieces) << c.text;
}

TEST(SplitRaw, UnmatchedBracketIsLocated) {
  SpanString s("f(a))");
  try {
    split_raw(s, ",");
    FAIL();
  } catch (const ParsingException& e) {
    EXPECT_EQ(e.message, "Parenthesis matches nothing.");
    EXPECT_EQ(e.location.start(), 4u);
    EXPECT_EQ(e.location.to_string(), ")");
  }
  EXPECT_THROW(split_raw(SpanString("(a]"), ","), ParsingException);
  EXPECT_THROW(split_raw(SpanString("\"a\nb\""), ","), ParsingException);
}

TEST(SplitVariants, PieceCounts) {
  auto two = split_in_two(SpanString(" a == (b) "), "==");
  EXPECT_EQ(two.first.to_string(), "a");
  EXPECT_EQ(two.second.to_string(), "b");
  try {
    split_in_two(SpanString("a"), "==");
    FAIL();
  } catch (const ParsingException& e) {
    EXPECT_EQ(e.message, "I expected string to be split by == in two.");
    EXPECT_EQ(e.location.to_string(), "a");
  }
  auto one = split_in_one_or_two(SpanString("a"), ":");
  EXPECT_FALSE(one.second.has_value());
  try {
    split_in_one_or_two(SpanString("a:b:c"), ":");
    FAIL();
  } catch (const ParsingException& e) {
    EXPECT_EQ(e.message, "String should have been split by : in 1 or 2 pieces.");
  }
  EXPECT_EQ(texts(split_on_whitespace(SpanString("  a b\n\tc  (d e) "))),
            (std::vector<std::string>{"a", "b", "c", "d e"}));
}

TEST(Strip, RemovesBlanksAndEnclosingParentheses) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"  ( (x) )  ", "x"}, {"(a)(b)", "(a)(b)"}, {"(a) + (b)", "(a) + (b)"},
      {"((a + b))", "a + b"}, {"()", "()"},     {" \t\n", ""},
      {"(')')", "')'"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip(SpanString(c.in)).to_string(), c.out) << c.in;
  EXPECT_TRUE(is_whole(SpanString("")));
  EXPECT_TRUE(is_whole(SpanString("f(x)")));
  EXPECT_FALSE(is_whole(SpanString("f(x")));
}

TEST(Strip, DeeplyNestedParenthesesDoNotRecurse) {
  std::string s(20000, '(');
  s += "x";
  s += std::string(20000, ')');
  EXPECT_EQ(strip(SpanString(s)).to_string(), "x");
}

TEST(RemoveComments, DropsCommentsKeepsStrings) {
  EXPECT_EQ(remove_comments(SpanString("a /* x */ b # c\nd")), "a  b \nd");
  EXPECT_EQ(remove_comments(SpanString("'#x' \"/*\" `#`")), "'#x' \"/*\" `#`");
  EXPECT_EQ(remove_comments(SpanString("\"\"\"a\n#b\"\"\" c")), "\"\"\"a\n#b\"\"\" c");
}

TEST(RemoveComments, BrokenStringRendersEmptyLocation) {
  SpanString s("P(\"abc\n);");
  try {
    remove_comments(s);
    FAIL();
  } catch (const ParsingException& e) {
    EXPECT_EQ(e.message, "End of line in string.");
    EXPECT_EQ(e.show_message(), "Parsing:\nP(\"abc<EMPTY>\n);\n\n[ Error ] End of line in string.\n");
  }
}

TEST(ShowMessage, ContextIsCutAt300Bytes) {
  std::string text(5000, 'a');
  text[1000] = 'X';
  SpanString s(text);
  ParsingException e("m", s.sub(1000, 1001));
  EXPECT_EQ(e.show_message(), "Parsing:\n" + std::string(300, 'a') + "X" + std::string(300, 'a') + "\n\n[ Error ] m\n");
}

TEST(ShowMessage, ContextCutMovesToCharacterBoundary) {
  // "é" is two bytes; 300 bytes before the location would split one.
  std::string before;
  for (int i = 0; i < 200; ++i) before += "\xc3\xa9";
  std::string text = before + "X" + before;
  SpanString s(text);
  ParsingException e("m", s.sub(before.size(), before.size() + 1));
  std::string shown = e.show_message();
  std::string expected_side;
  for (int i = 0; i < 150; ++i) expected_side += "\xc3\xa9";
  EXPECT_EQ(shown, "Parsing:\n" + expected_side + "X" + expected_side + "\n\n[ Error ] m\n");
}

}  // namespace
}  // namespace velorin

namespace velorin {
namespace {

// The plain definition: drop a pair while the inside walks whole.
std::string reference_strip(std::string s) {
  auto trim = [](std::string t) {
    size_t b = t.find_first_not_of(" \t\n\f\r");
    if (b == std::string::npos) return std::string();
    size_t e = t.find_last_not_of(" \t\n\f\r");
    return t.substr(b, e - b + 1);
  };
  for (;;) {
    s = trim(s);
    if (s.size() < 2 || s.front() != '(' || s.back() != ')') return s;
    std::string inner = s.substr(1, s.size() - 2);
    Traverser t(inner);
    bool any = false;
    TraverseStep last;
    for (TraverseStep st = t.next(); st.status != TraverseStep::kEnd; st = t.next()) {
      any = true;
      last = st;
    }
    if (!any || last.depth != 0 || last.status != TraverseStep::kOk) return s;
    s = inner;
  }
}

TEST(Strip, AgreesWithThePlainDefinitionOnRandomTexts) {
  const char alphabet[] = "(( ))x'\"[]`\\";
  uint32_t seed = 12345;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    int len = 2 + n % 12;
    for (int i = 0; i < len; ++i) {
      seed = seed * 1103515245 + 12345;
      text.push_back(alphabet[(seed >> 16) % (sizeof(alphabet) - 1)]);
    }
    EXPECT_EQ(strip(SpanString(text)).to_string(), reference_strip(text)) << text;
  }
}

}  // namespace
}  // namespace velorin
