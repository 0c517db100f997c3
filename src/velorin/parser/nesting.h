// Bounds how deeply the expression and proposition parsers may recurse, so
// that deeply nested input ends in a syntax error instead of a stack overflow.
#pragma once

#include <optional>

#include "velorin/parser/span.h"
#include "velorin/parser/walk_index.h"

namespace velorin::parser {

// Nested expressions and propositions deeper than this are rejected with
// "Expression is nested too deeply.". Real programs stay far below it.
inline constexpr int kMaxNesting = 3000;
// Aggregating expressions ({...} combines) inside one another, per rule:
// "Aggregating expressions are nested too deeply: more than 100 levels."
inline constexpr int kMaxCombineNesting = 100;

// Every node carries the source text it came from, so a chain of n links
// holds n ever longer prefixes of its text. One parse may copy at most this
// many bytes of source text into its tree before it fails with "Expression is
// too long."; a 5,000-term chain «a + a + …» needs about 50 MB, one of about
// 8,000 terms passes the bound.
inline constexpr size_t kMaxTreeTextBytes = size_t{128} << 20;

// Books `bytes` of source text about to be copied into the tree.
void charge_tree_text(size_t bytes, const SpanString& where);

// One guard per recursive parser activation. The outermost guard of a parse
// also walks its text once (see IndexScope): bracket nesting beyond the bound
// fails there in linear time, before any recogniser starts.
class NestingGuard {
 public:
  // `counts` is false for entry points (calls, record internals) that only
  // need the up-front walk; expressions and propositions count one level.
  NestingGuard(const SpanString& span, bool counts);
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  // Whether some guard is active on this thread, i.e. a parse is under way.
  static bool active();
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  bool counts_;
  std::optional<IndexScope> scope_;
};

}  // namespace velorin::parser
