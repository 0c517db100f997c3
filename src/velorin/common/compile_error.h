// The error of program assembly, translation, dialects and type checking: a
// message and the text of the rule in which it arose (possibly empty).
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace velorin {

class CompileError : public std::exception {
 public:
  explicit CompileError(std::string message, std::string rule_text = {})
      : message(std::move(message)), rule_text(std::move(rule_text)) {}
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
  std::string rule_text;
};

// A step of the pipeline that this build does not have yet.
class NotBuiltError : public std::exception {
 public:
  explicit NotBuiltError(std::string what) : what_(std::move(what)) {}
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string what_;
};

}  // namespace velorin
