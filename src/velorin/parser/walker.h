// The character walker's state machine, one character per call, inline: the
// Traverser steps through it, and whole-text walks (splitting, indexing,
// comment removal) run it in one loop without a call per character.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace velorin {

struct TraverseStep {
  enum Status : uint8_t { kOk = 0, kUnmatched = 1, kEolInString = 2, kEnd = 3 };
  size_t index = 0;  // within the span
  size_t depth = 0;  // stack length after the step
  uint8_t top = 0;   // state byte on top after the step, 0 when empty
  Status status = kOk;
};

namespace walker {

inline constexpr uint8_t kMarker = 1;  // swallows one quote of a triple quote

// The walker's stack of state bytes. Real text nests a few levels, so the
// first levels live inside the object and walking allocates nothing.
class StateStack {
 public:
  StateStack() = default;
  StateStack(const StateStack&) = delete;
  StateStack& operator=(const StateStack&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t top() const { return size_ == 0 ? 0 : data_[size_ - 1]; }
  uint8_t at(size_t i) const { return data_[i]; }
  void set_top(uint8_t b) { data_[size_ - 1] = b; }
  void pop() { --size_; }
  void push(uint8_t b) {
    if (size_ == capacity_) grow();
    data_[size_++] = b;
  }

 private:
  static constexpr size_t kInline = 48;
  void grow() {
    const size_t capacity = capacity_ * 2;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
    std::memcpy(bigger.get(), data_, size_);
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  uint8_t inline_[kInline];
  std::unique_ptr<uint8_t[]> heap_;
  uint8_t* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
};

// Bytes that mean something outside strings and comments.
inline constexpr std::array<bool, 256> kSpecialOutside = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("#\"'`([{/)]}")) t[c] = true;
  return t;
}();

// Stack tops under which the walker is outside strings and comments.
inline constexpr std::array<bool, 256> kOutsideTop = [] {
  std::array<bool, 256> t{};
  t[0] = t['('] = t['['] = t['{'] = true;
  return t;
}();

inline bool starts_with_at(std::string_view text, size_t i, std::string_view s) {
  return text.substr(i, s.size()) == s;
}

inline uint8_t opening_of(char c) {
  switch (c) {
    case ')': return '(';
    case ']': return '[';
    case '}': return '{';
    default: return 0;
  }
}

// Examines the character at `i`; for «/*» and «*/» it also consumes the next
// one (advancing `i`). Returns true, with `step` filled, when the character
// is reported; false when it is walked silently (comments).
inline bool step_at(std::string_view text, size_t& i, StateStack& stack, TraverseStep& step) {
  const char c = text[i];
  const uint8_t top = stack.top();
  auto report = [&](size_t depth, uint8_t on_top) {
    step = {i, depth, on_top, TraverseStep::kOk};
    return true;
  };
  auto report_here = [&] { return report(stack.size(), stack.top()); };
  if (kOutsideTop[top]) {
    if (!kSpecialOutside[static_cast<unsigned char>(c)]) return report(stack.size(), top);
    switch (c) {
      case '#':
        stack.push('#');
        return false;
      case '"':
        if (starts_with_at(text, i, "\"\"\"")) {
          const size_t depth = stack.size() + 1;
          stack.push('3');
          stack.push(kMarker);
          stack.push(kMarker);
          return report(depth, '3');
        }
        stack.push('"');
        return report_here();
      case '/':
        if (starts_with_at(text, i, "/*")) {
          stack.push('/');
          ++i;
          return false;
        }
        return report_here();
      case ')':
      case ']':
      case '}':
        if (top == opening_of(c)) {
          stack.pop();
          return report_here();
        }
        step = {i, 0, 0, TraverseStep::kUnmatched};
        return true;
      default:  // quotes, backtick and opening brackets
        stack.push(static_cast<uint8_t>(c));
        return report_here();
    }
  }
  switch (top) {
    case '"':
      if (c == '\n') {
        step = {i, 0, 0, TraverseStep::kEolInString};
        return true;
      }
      if (c == '"') stack.pop();
      return report_here();
    case '#':
      if (c == '\n') {
        stack.pop();
        return report_here();
      }
      return false;
    case '\'':
      if (c == '\'') {
        stack.pop();
      } else if (c == '\\') {
        stack.push('\\');
      }
      return report_here();
    case '\\':
      // The escaped character never ends the string and has no bracket
      // effect: it is simply part of the string.
      stack.pop();
      return report_here();
    case '`':
      if (c == '`') stack.pop();
      return report_here();
    case '/':
      if (starts_with_at(text, i, "*/")) {
        stack.pop();
        ++i;
      }
      return false;
    case '3':
      if (starts_with_at(text, i, "\"\"\"")) {
        stack.set_top(kMarker);
        stack.push(kMarker);
        const size_t outside = stack.size() - 2;
        return report(outside, outside == 0 ? 0 : stack.at(outside - 1));
      }
      return report_here();
    default:  // kMarker
      stack.pop();
      return report_here();
  }
}

// Walks the whole text, calling `visit(step)` for every reported character
// until it returns false. Returns the stack depth where the walk stopped.
template <typename Visit>
inline size_t walk(std::string_view text, Visit&& visit) {
  StateStack stack;
  TraverseStep step;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    // Most characters are plain text outside strings and comments: reported
    // where the walk stands and changing nothing, so step_at is not needed.
    const uint8_t top = stack.top();
    if (kOutsideTop[top] && !kSpecialOutside[static_cast<unsigned char>(text[i])]) {
      step = {i, stack.size(), top, TraverseStep::kOk};
      if (!visit(step)) break;
      continue;
    }
    if (step_at(text, i, stack, step) && !visit(step)) break;
  }
  return stack.size();
}

}  // namespace walker
}  // namespace velorin
