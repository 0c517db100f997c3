// The recursion bound of the expression and proposition parsers.
#include "velorin/parser/nesting.h"

#include "velorin/parser/traverse.h"

namespace velorin::parser {

namespace {

struct ParseDepth {
  int entered = 0;        // active guards of any kind
  int nesting = 0;        // active counting guards
  size_t text_bytes = 0;  // source text copied into the tree by this parse
};

thread_local ParseDepth depth;

}  // namespace

NestingGuard::NestingGuard(const SpanString& span, bool counts) : counts_(counts) {
  if (depth.entered == 0) {
    scope_.emplace(span, static_cast<size_t>(kMaxNesting));
    depth.text_bytes = 0;
  }
  if (counts_) {
    if (depth.nesting >= kMaxNesting) throw ParsingException("Expression is nested too deeply.", span);
    ++depth.nesting;
  }
  ++depth.entered;
}

void charge_tree_text(size_t bytes, const SpanString& where) {
  if (bytes > kMaxTreeTextBytes - depth.text_bytes) throw ParsingException("Expression is too long.", where);
  depth.text_bytes += bytes;
}

bool NestingGuard::active() { return depth.entered > 0; }

NestingGuard::~NestingGuard() {
  --depth.entered;
  if (counts_) --depth.nesting;
}

}  // namespace velorin::parser
