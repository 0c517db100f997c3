// The reserved-name check.
#include "velorin/verifier/reserved.h"

#include <optional>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/dialects/library.h"
#include "velorin/parser/parse.h"
#include "velorin/parser/traverse.h"
#include "velorin/verifier/engines.h"

namespace velorin::verifier {

namespace {

// Heads of a library program's rules; a program that does not parse adds
// nothing.
void add_library_heads(std::string_view engine, std::set<std::string, std::less<>>& names) {
  std::string_view source = dialects::library_program(engine);
  if (source.empty()) return;
  Json program;
  try {
    program = parser::parse_file(source, std::nullopt, {});
  } catch (const ParsingException&) {
    return;
  } catch (const CompileError&) {
    return;
  }
  if (const JsonArray* rules = array_or_null(program.get("rule"))) {
    for (const Json& rule : *rules) names.emplace(head_predicate(rule));
  }
}

}  // namespace

const std::set<std::string, std::less<>>& reserved_predicate_names() {
  static const std::set<std::string, std::less<>> reserved = [] {
    std::set<std::string, std::less<>> names{"Today", "Now"};
    for (std::string_view engine : kEngines) add_library_heads(engine, names);
    return names;
  }();
  return reserved;
}

std::vector<std::string> check_reserved(const RuleList& rules) {
  const auto& reserved = reserved_predicate_names();
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const Json* rule : rules) {
    std::string_view name = head_predicate(*rule);
    if (reserved.contains(name) && seen.insert(name).second) out.emplace_back(name);
  }
  return out;
}

}  // namespace velorin::verifier
