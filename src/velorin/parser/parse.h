// The file parser: program text to the program node, and the rule parser it
// uses for each statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/parser/json.h"
#include "velorin/parser/traverse.h"

namespace velorin::parser {

struct ImportState;

// Parses a program file (and, through imports, the files it names under the
// import roots; an empty list means the current directory). Without a file
// name the file is "main", the one whose rule list also receives the rules of
// every imported module. Throws ParsingException on a syntax error.
Json parse_file(std::string_view source, const std::optional<std::string>& file_name,
                const std::vector<std::string>& import_roots);

// Parses one file of a parse_file call; imports call it again for each module.
// `chain` lists the files from the main one down to the importer.
Json parse_file_internal(std::string_view source, const std::string& file_name, ImportState& state,
                         std::vector<std::string> chain);

// One statement «head :- body» (or a fact) to a rule node.
Json parse_rule(const SpanString& statement);

struct HeadCall {
  Json call;
  bool aggregated = false;  // the head has a value «Op= expr»
};
// The head call «P(...)», with its value «= expr» or «Op= expr» appended as
// the field "bralix_value".
HeadCall parse_head_call(const SpanString& head, bool distinct);

struct Denotation {
  SpanString head;            // the head without the keyword part
  std::optional<Json> value;  // true, or record internals of the arguments
};
// Takes a trailing keyword such as «couldbe» or «limit 10» off a rule head.
Denotation grab_denotation(const SpanString& head, std::string_view keyword, bool with_arguments);

}  // namespace velorin::parser
