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
#include "velorin/parser/walker.h"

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

// Steps through a span one reported character at a time.
class Traverser {
 public:
  explicit Traverser(const SpanString& span) : span_(span.view()) {}
  explicit Traverser(std::string_view text) : span_(text) {}
  TraverseStep next() {
    for (;;) {
      ++pos_;
      if (pos_ >= span_.size()) {
        pos_ = span_.size();
        return {span_.size(), stack_.size(), stack_.top(), TraverseStep::kEnd};
      }
      // Plain text outside strings and comments changes nothing.
      const uint8_t top = stack_.top();
      if (walker::kOutsideTop[top] && !walker::kSpecialOutside[static_cast<unsigned char>(span_[pos_])])
        return {pos_, stack_.size(), top, TraverseStep::kOk};
      TraverseStep step;
      if (walker::step_at(span_, pos_, stack_, step)) return step;
    }
  }

 private:
  std::string_view span_;
  walker::StateStack stack_;
  size_t pos_ = static_cast<size_t>(-1);  // the last character examined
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
