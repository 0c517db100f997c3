// The static checker's driver: runs every check over a parsed program and
// collects all findings, never stopping at the first.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "velorin/parser/json.h"
#include "velorin/verifier/arity.h"
#include "velorin/verifier/recursion.h"
#include "velorin/verifier/safety.h"

namespace velorin::verifier {

// A recursive cycle through a negation: the names of its predicates.
struct StratificationError {
  std::vector<std::string> cycle;
  friend bool operator==(const StratificationError&, const StratificationError&) = default;
};

struct ReservedError {
  std::string name;
  friend bool operator==(const ReservedError&, const ReservedError&) = default;
};

struct SqlExprError {
  std::string name;
  friend bool operator==(const SqlExprError&, const SqlExprError&) = default;
};

struct PositionalError {
  std::string name;
  friend bool operator==(const PositionalError&, const PositionalError&) = default;
};

// One diagnostic; its display text is its payload's message.
struct CheckError {
  std::variant<SafetyError, StratificationError, ArityError, RecursionError, ReservedError, SqlExprError,
               PositionalError>
      value;

  std::string message() const;
  friend bool operator==(const CheckError&, const CheckError&) = default;
};

struct CheckResult {
  std::vector<CheckError> errors;

  // The display text of every error, in order.
  std::vector<std::string> messages() const;
};

// Runs, in this order: safety (per rule), stratification, arity, recursion,
// unbounded recursion, reserved names, SqlExpr, positional arguments.
// Annotation rules (head names starting with "@") are seen only by the
// unbounded-recursion check. A program without "rule" has no findings. A
// broken tree (never parser output) throws InternalError.
CheckResult validate(const Json& program);

// The same checks over prepared rule lists (`rules` excludes annotations).
CheckResult validate(const RuleList& all_rules, const RuleList& rules);

// `validate` as display texts: what the module's `check` returns.
std::vector<std::string> check_messages(const Json& program);

}  // namespace velorin::verifier
