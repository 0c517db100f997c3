// The inline walker (Traverser and whole-text walks) against a plain,
// step-by-step statement of the walker's rules, on random texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "velorin/parser/traverse.h"

namespace velorin {
namespace {

// The walker's rules written out directly, with a vector for the stack.
class ReferenceWalker {
 public:
  explicit ReferenceWalker(std::string_view text) : text_(text) {}

  TraverseStep next() {
    for (;;) {
      ++pos_;
      if (pos_ >= text_.size()) {
        pos_ = text_.size();
        return {text_.size(), stack_.size(), top(), TraverseStep::kEnd};
      }
      const size_t i = pos_;
      const char c = text_[i];
      const uint8_t t = top();
      if (t == '"') {
        if (c == '\n') return {i, 0, 0, TraverseStep::kEolInString};
        if (c == '"') stack_.pop_back();
        return here(i);
      }
      if (t == '#') {
        if (c != '\n') continue;
        stack_.pop_back();
        return here(i);
      }
      if (t == '\'') {
        if (c == '\'') stack_.pop_back();
        else if (c == '\\') stack_.push_back('\\');
        return here(i);
      }
      if (t == '\\' || t == 1) {
        stack_.pop_back();
        return here(i);
      }
      if (t == '`') {
        if (c == '`') stack_.pop_back();
        return here(i);
      }
      if (t == '/') {
        if (text_.substr(i, 2) == "*/") {
          stack_.pop_back();
          ++pos_;
        }
        continue;
      }
      if (t == '3') {
        if (text_.substr(i, 3) != "\"\"\"") return here(i);
        stack_.back() = 1;
        stack_.push_back(1);
        const size_t outside = stack_.size() - 2;
        return {i, outside, outside == 0 ? uint8_t{0} : stack_[outside - 1], TraverseStep::kOk};
      }
      if (c == '#') {
        stack_.push_back('#');
        continue;
      }
      if (text_.substr(i, 3) == "\"\"\"") {
        stack_.insert(stack_.end(), {'3', 1, 1});
        return {i, stack_.size() - 2, '3', TraverseStep::kOk};
      }
      if (c == '"' || c == '\'' || c == '`' || c == '(' || c == '[' || c == '{') {
        stack_.push_back(static_cast<uint8_t>(c));
        return here(i);
      }
      if (text_.substr(i, 2) == "/*") {
        stack_.push_back('/');
        ++pos_;
        continue;
      }
      if (c == ')' || c == ']' || c == '}') {
        const char open = c == ')' ? '(' : c == ']' ? '[' : '{';
        if (t != open) return {i, 0, 0, TraverseStep::kUnmatched};
        stack_.pop_back();
      }
      return here(i);
    }
  }

 private:
  uint8_t top() const { return stack_.empty() ? 0 : stack_.back(); }
  TraverseStep here(size_t i) const { return {i, stack_.size(), top(), TraverseStep::kOk}; }

  std::string_view text_;
  std::vector<uint8_t> stack_;
  size_t pos_ = static_cast<size_t>(-1);
};

std::string describe(const TraverseStep& s) {
  return std::to_string(s.index) + "/" + std::to_string(s.depth) + "/" + std::to_string(s.top) + "/" +
         std::to_string(s.status);
}

TEST(Walker, AgreesWithTheRulesOnRandomTexts) {
  const std::vector<std::string> tokens = {"a",  " ",  ",",  "(",  ")",  "[",  "]",      "{",  "}",  "\"",
                                           "'",  "`",  "\\", "#",  "\n", "/*", "*/",     "/",  "*",  "\"\"\"",
                                           "((", "((", "[[", "{(", "x=", "=>", "\"\"\"\"", "''", "\\'", "é"};
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    // Some texts nest far deeper than the walker's inline stack.
    const size_t length = round % 10 == 0 ? 400 : 1 + rng() % 60;
    while (text.size() < length) text += tokens[rng() % tokens.size()];
    SCOPED_TRACE(text);
    ReferenceWalker reference(text);
    Traverser traverser(text);
    std::vector<std::string> expected;
    for (;;) {
      const TraverseStep want = reference.next();
      const TraverseStep got = traverser.next();
      ASSERT_EQ(describe(got), describe(want));
      if (want.status == TraverseStep::kEnd) break;
      expected.push_back(describe(want));
    }
    // The end repeats once reached.
    ASSERT_EQ(describe(traverser.next()), describe(reference.next()));
    std::vector<std::string> walked;
    walker::walk(text, [&](const TraverseStep& s) {
      walked.push_back(describe(s));
      return true;
    });
    ASSERT_EQ(walked, expected);
  }
}

TEST(Walker, WalkStopsWhenTheVisitorSaysSo) {
  std::vector<size_t> seen;
  const size_t depth = walker::walk("((a) b", [&](const TraverseStep& s) {
    seen.push_back(s.index);
    return s.index < 2;
  });
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(depth, 2u);
}

}  // namespace
}  // namespace velorin
