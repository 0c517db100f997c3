// The source of a file without its comments, cut into its statements.
#pragma once

#include <string_view>
#include <vector>

#include "velorin/parser/span.h"

namespace velorin::parser {

// The source without comments, as remove_comments gives it, and its pieces
// at the ";" outside brackets and strings, as split_raw of that text gives
// them (with the same errors), from one walk of the source.
struct CommentFree {
  SpanString text;
  std::vector<SpanString> statements;
};
CommentFree without_comments(std::string_view source);

}  // namespace velorin::parser
