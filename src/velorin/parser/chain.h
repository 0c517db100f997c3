// Long left-associated chains («a + b + c + …», «r.a.b.c») are split at
// their last separator and the left part is parsed again, which would recurse
// once per link and re-walk the text every time. ChainFacts walks the text
// once and answers, for every left part cut at one of its top-level
// separators, whether an earlier trial of the expression parser could claim
// that part; when none can, the chain continues in a loop instead.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "velorin/parser/span.h"

namespace velorin::parser {

// With this off (tests only), chains are parsed by plain recursion, which
// defines the tree the loops must reproduce.
bool& chain_loops_enabled();

class ChainFacts {
 public:
  // `text` is the chain with its leading blanks removed. Its walk must be free
  // of unmatched brackets (a split of it succeeded).
  explicit ChainFacts(const SpanString& text);

  // `prefix` starts where the chain starts, contains a top-level occurrence of
  // an operator or "." outside brackets and strings, and carries no blanks at
  // either end. False means that none of the trials before the operator and
  // subscript trials (combine, if, literals, variable, record, "=>",
  // call, ultra-concise combine) can claim it. True may be a false alarm; the
  // caller then parses the prefix the ordinary way.
  bool may_be_claimed(const SpanString& prefix);

 private:
  struct CallShape {
    size_t open = 0;   // offset of the call's opening bracket
    size_t close = 0;  // offset of the bracket that closes it
  };
  static std::optional<CallShape> call_shape(const SpanString& text, char open);
  // Found on first use: only prefixes ending with a bracket need them.
  const std::optional<CallShape>& shape(char open);

  SpanString text_;
  size_t number_dead_at_;
  std::vector<size_t> arrow_ends_;                 // end offsets of the top-level "=>" cuts
  std::optional<std::optional<CallShape>> round_;  // «name(…)»
  std::optional<std::optional<CallShape>> curly_;  // «Op{…}»
};

}  // namespace velorin::parser
