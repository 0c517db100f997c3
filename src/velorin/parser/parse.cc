// File parser entry. Only comment removal runs so far: it reports unbalanced
// closing brackets and broken strings before anything else.
#include "velorin/parser/parse.h"

#include "velorin/common/compile_error.h"

namespace velorin::parser {

Json parse_file(std::string_view source, const std::optional<std::string>& /*file_name*/,
                const std::vector<std::string>& /*import_roots*/) {
  SpanString span{std::string(source)};
  remove_comments(span);
  throw NotBuiltError("parse: the statement parser is not built yet");
}

}  // namespace velorin::parser
