// The arity check: the rules defining a predicate agree on their number of
// arguments, and calls use the positional count and field names the
// definitions have.
//
//   P(a: 1, b: 2);  P(a: 3);          inconsistent arities 2 and 1
//   Q() :- P(a: 1, c: 2);             unknown column 'c' for P
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velorin/parser/json.h"
#include "velorin/verifier/tree.h"

namespace velorin::verifier {

struct InconsistentArity {
  std::string name;
  size_t first;
  size_t other;
  friend bool operator==(const InconsistentArity&, const InconsistentArity&) = default;
};

struct ArityMismatch {
  std::string name;
  size_t expected;
  size_t got;
  friend bool operator==(const ArityMismatch&, const ArityMismatch&) = default;
};

struct UnknownColumn {
  std::string column;
  std::string name;
  friend bool operator==(const UnknownColumn&, const UnknownColumn&) = default;
};

struct ArityError {
  std::variant<InconsistentArity, ArityMismatch, UnknownColumn> value;

  std::string message() const;
  friend bool operator==(const ArityError&, const ArityError&) = default;
};

// Named field names (ascending byte order, each once; they point into the
// tree; the rest-of-record entry "*" is not a name) and the number of
// positional entries of the record of a head or call.
struct FieldShape {
  std::vector<std::string_view> named;
  size_t positional = 0;
};

FieldShape field_shape(const Json& node);

// All inconsistent definitions (rule order), then the findings of every call
// in rule and conjunct order; within one call the mismatch comes before the
// unknown columns, which are in ascending byte order.
std::vector<ArityError> check_arity(const RuleList& rules);

}  // namespace velorin::verifier
