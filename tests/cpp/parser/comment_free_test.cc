// Comment removal and the cut into statements in one walk: the same text,
// pieces and errors as remove_comments followed by split_raw at ";".
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "velorin/parser/comment_free.h"
#include "velorin/parser/traverse.h"

namespace velorin::parser {
namespace {

// The text and the place of every piece, or the error with its place.
std::string shown(const SpanString& text, const std::vector<SpanString>& pieces) {
  std::string out = text.to_string();
  for (const SpanString& piece : pieces)
    out += " [" + std::to_string(piece.start()) + "," + std::to_string(piece.end()) + ")";
  return out;
}

// Message and location both go into the string, so the right message at the wrong place still
// fails the comparison.
std::string error_of(const ParsingException& e) {
  return "error: " + e.message + " @ " + std::to_string(e.location.start()) + "," + std::to_string(e.location.end());
}

// A failure comes back as text like a result does, so one EXPECT_EQ also catches the case where
// only one of the two ways throws.
std::string in_one_walk(const std::string& source) {
  try {
    const CommentFree result = without_comments(source);
    return shown(result.text, result.statements);
  } catch (const ParsingException& e) {
    return error_of(e);
  }
}

// Removal covers the whole source before split_raw sees any of it, so a fault it raises late in
// the text wins over an earlier split fault. in_one_walk must report the same one.
std::string in_two_walks(const std::string& source) {
  try {
    const SpanString text(remove_comments(SpanString(source)));
    return shown(text, split_raw(text, ";"));
  } catch (const ParsingException& e) {
    return error_of(e);
  }
}

TEST(CommentFree, MatchesRemovalThenSplit) {
  const char* const cases[] = {
      "",
      "P(1); Q(2)",
      "P(1);\n# a; comment\nQ(2);",
      "# no line break after it; (",
      "P(\"a # b; c\"); Q('x;#y')",
      "P(a) /* ; ( */ ; Q(b)",
      "P(\"a\nb\")",
      "P(1);\nQ(x))",
      "P(x]",
      "P({a: [1, (2)]}); R(\"\"); S(\"\"\"x;\n\"y\"\"\")",
      "P(\"x\"# c\n\"y\")",
      "P(a /# c\n* b)",
      "P(`a;b`); Q('\\';')",
      "(# c\n);#\n;",
      "P(\"unterminated",
      "P(a)  /* never closed ;",
  };
  for (const char* source : cases) EXPECT_EQ(in_one_walk(source), in_two_walks(source)) << source;
}

TEST(CommentFree, MatchesRemovalThenSplitOnMixedPieces) {
  // Openers and closers are whole entries so that short sources often pair or break them; three
  // single quotes in a row can also form a triple one.
  const char* const bits[] = {"P(", ")", "(", "[", "]", "{", "}", "\"", "\"\"\"", "'", "\\", "`", "#", "\n",
                              "/*", "*/", "/", "*", ";", " ", "a", "x1 ", ",", ":-", "\t", "\"s;t\""};
  std::mt19937 rng(20270104);
  for (int round = 0; round < 20000; ++round) {
    std::string source;
    // Gives 1 to 16 pieces: a draw of 35 leaves 3, so 4 pieces. The empty source is covered by the
    // fixed cases.
    const size_t pieces = 1 + rng() % 16;
    for (size_t k = 0; k < pieces; ++k) source += bits[rng() % std::size(bits)];
    // Stops at the first mismatch, and the fixed seed brings the same source back on the next run.
    ASSERT_EQ(in_one_walk(source), in_two_walks(source)) << source;
  }
}

}  // namespace
}  // namespace velorin::parser
