// The character walker over quotes, comments and brackets, and the splitting
// and stripping operations the parser builds on it. The parser never
// tokenises: it cuts spans at separators that lie outside strings, comments
// and brackets.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velorin/parser/span.h"

namespace velorin {

// A syntax error: a message and the span of the offending text.
class ParsingException : public std::exception {
 public:
  ParsingException(std::string message, SpanString location)
      : message(std::move(message)), location(std::move(location)) {}
  static ParsingException new_(std::string message, SpanString location) {
    return ParsingException(std::move(message), std::move(location));
  }
  // "Parsing:\n" + context + located text + context + "\n\n[ Error ] " + message + "\n".
  std::string show_message() const;
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
  SpanString location;
};

struct TraverseStep {
  enum Status : uint8_t { kOk = 0, kUnmatched = 1, kEolInString = 2, kEnd = 3 };
  size_t index = 0;  // within the span
  size_t depth = 0;  // stack length after the step
  uint8_t top = 0;   // state byte on top after the step, 0 when empty
  Status status = kOk;
};

class Traverser {
 public:
  explicit Traverser(const SpanString& span) : span_(span.view()) {}
  explicit Traverser(std::string_view text) : span_(text) {}
  TraverseStep next();

 private:
  TraverseStep report(size_t depth, uint8_t top) const { return {static_cast<size_t>(pos_), depth, top, TraverseStep::kOk}; }
  TraverseStep report_here() const { return report(stack_.size(), top()); }
  uint8_t top() const { return stack_.empty() ? 0 : stack_.back(); }
  bool starts_with_at(size_t i, std::string_view s) const { return span_.substr(i, s.size()) == s; }

  std::string_view span_;
  std::vector<uint8_t> stack_;
  ptrdiff_t pos_ = -1;
};

// Errors are thrown as ParsingException and caught at the module boundary;
// they always end the parse, so unwinding is the simplest faithful form.
std::vector<SpanString> split_raw(const SpanString& span, std::string_view separator);
std::vector<SpanString> split(const SpanString& span, std::string_view separator);
std::pair<SpanString, SpanString> split_in_two(const SpanString& span, std::string_view separator);
std::pair<SpanString, std::optional<SpanString>> split_in_one_or_two(const SpanString& span,
                                                                             std::string_view separator);
std::vector<SpanString> split_on_whitespace(const SpanString& span);
SpanString strip_spaces(const SpanString& span);
SpanString strip(const SpanString& span);
bool is_whole(const SpanString& span);
std::string remove_comments(const SpanString& span);

}  // namespace velorin
