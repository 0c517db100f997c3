// The file parser: program text to the program node.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/parser/json.h"
#include "velorin/parser/traverse.h"

namespace velorin::parser {

// Parses a program file (and, through imports, the files it names under the
// import roots; an empty list means the current directory). Throws
// ParsingException on a syntax error.
Json parse_file(std::string_view source, const std::optional<std::string>& file_name,
                const std::vector<std::string>& import_roots);

}  // namespace velorin::parser
