// Imports: module lookup under the import roots, the parse-once cache and
// cycle detection, module prefixes, and the renaming that ties an importer's
// uses of a name to the prefixed predicate of the module.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/parser/json.h"
#include "velorin/parser/traverse.h"

namespace velorin::parser {

// Longest chain of files importing one another (the main file included).
// Each level is a nested parse; real programs stay far below this.
inline constexpr size_t kMaxImportDepth = 100;

// State shared by all files of one parse_file call.
struct ImportState {
  // Module path to its program node; each module is parsed at most once.
  std::map<std::string, Json, std::less<>> parsed_imports;
  // Modules whose parse is in progress further up the chain.
  std::set<std::string, std::less<>> importing;
  // Directories searched in order; empty means the current directory.
  std::vector<std::string> import_root;
};

struct ImportStatement {
  std::string module_path;             // «a.b» of «import a.b.P»
  std::string predicate;               // «P»
  std::optional<std::string> synonym;  // «Q» of «... as Q»
  std::string local_name() const { return synonym ? *synonym : predicate; }
};

// What one importing file learned from its import statements.
struct FileImports {
  std::vector<ImportStatement> statements;
  std::map<std::string, std::set<std::string>, std::less<>> defined_by_module;
};

// Handles «import a.b.P» or «import a.b.P as Q» (the whole statement span):
// parses the module if this parse_file call has not yet, and records it.
void import_statement(const SpanString& statement, ImportState& state, const std::vector<std::string>& chain,
                      FileImports& imports);

// Names of the predicates that functor calls («New := F(...)») create.
std::set<std::string> made_predicates(const JsonArray& rules);
// Head predicate names plus made_predicates.
std::set<std::string> defined_predicates(const JsonArray& rules);

// Replaces every "predicate_name" value equal to old_name; returns the count.
size_t rename_predicate(Json& tree, std::string_view old_name, std::string_view new_name);

// The prefix a module's predicates receive, unique among the modules parsed so far.
std::string module_prefix(std::string_view module_path, const ImportState& state);
// Gives every predicate the file defines (annotations and "++?" excepted) the prefix.
void rename_own_predicates(JsonArray& rules, const std::string& prefix);
// Redirects the importer's uses of each imported name to the module's prefixed predicate.
void resolve_imports(JsonArray& rules, const FileImports& imports, const ImportState& state);
// Main file only: appends the rules of every parsed module, in module path
// order. With take_rules (the outermost file, after which the cache is not
// read again) the rules are moved out of the cache instead of copied.
void append_module_rules(JsonArray& rules, ImportState& state, bool take_rules);

// The program node's "imported_predicates" list.
Json imported_predicates(const FileImports& imports);

}  // namespace velorin::parser
