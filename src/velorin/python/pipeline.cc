// The steps behind each module function.
#include "velorin/python/pipeline.h"

#include "velorin/common/call_region.h"
#include "velorin/common/compile_error.h"
#include "velorin/compiler/assembly.h"
#include "velorin/compiler/program.h"
#include "velorin/parser/parse.h"
#include "velorin/verifier/validate.h"

namespace velorin::pipeline {

const char* const kSupportedEngines[7] = {"bigquery", "sqlite", "psql", "trino", "presto", "databricks", "duckdb"};

void check_engine(const std::optional<std::string>& engine) {
  if (!engine) return;
  for (const char* name : kSupportedEngines)
    if (*engine == name) return;
  std::string message = "Unsupported engine '" + *engine + "'. Supported engines: ";
  for (size_t i = 0; i < 7; ++i) {
    if (i) message += ", ";
    message += kSupportedEngines[i];
  }
  message += ".";
  throw EngineError{std::move(message)};
}

std::string parse(const std::string& source, const std::optional<std::string>& file_name,
                  const std::vector<std::string>& import_roots) {
  std::string text;
  parse_into(source, file_name, import_roots, text);
  return text;
}

void parse_into(const std::string& source, const std::optional<std::string>& file_name,
                const std::vector<std::string>& import_roots, std::string& text) {
  // Deep trees indent quadratically; past this bound the text is refused
  // rather than exhausting memory.
  constexpr size_t kMaxRendering = size_t{1} << 30;
  // The tree is written out and freed within the call.
  call_region::CallRegion region;
  parser::parse_file(source, file_name, import_roots).into_text(true, kMaxRendering, text);
}

std::vector<std::string> check(const std::string& source, const std::vector<std::string>& import_roots) {
  // The tree is freed within the call; only the messages leave it.
  call_region::CallRegion region;
  return verifier::check_messages(parser::parse_file(source, std::nullopt, import_roots));
}

namespace {
std::unique_ptr<compiler::BralixProgram> build_program(const std::string& source,
                                                       const std::optional<std::string>& engine,
                                                       const std::vector<std::string>& import_roots) {
  Json tree = parser::parse_file(source, std::nullopt, import_roots);
  // Every text of the tree is a piece of the source, of an imported file, or
  // a string literal with its escapes undone: without a "$", a backslash or
  // an import in the source, none holds "${".
  // One search per character: find_first_of would look each byte up in the
  // set with a call of its own.
  const bool texts_may_hold_parameters = source.find('$') != std::string::npos ||
                                         source.find('\\') != std::string::npos ||
                                         source.find("import") != std::string::npos;
  return compiler::BralixProgram::new_with_engine(std::move(tree), {}, {}, engine, texts_may_hold_parameters);
}
}  // namespace

std::string compile(const std::string& source, const std::string& predicate, const Pagination& pagination,
                    const std::optional<std::string>& engine, const std::vector<std::string>& import_roots,
                    const std::optional<std::string>& pattern) {
  // The program's trees, and all those made on the way, are freed within the
  // call; only the text leaves it.
  call_region::CallRegion region;
  auto program = build_program(source, engine, import_roots);
  return compiler::formatted_predicate_sql_impl(*program, predicate, {pagination.limit, pagination.offset}, pattern);
}

std::vector<std::pair<std::string, std::string>> compile_all(const std::string& source,
                                                             const std::optional<std::string>& engine,
                                                             const std::vector<std::string>& import_roots) {
  auto program = build_program(source, engine, import_roots);
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& name : program->user_defined_predicates())
    out.emplace_back(name, compiler::formatted_predicate_sql_impl(*program, name, {}, std::nullopt));
  return out;
}

compiler::PredicatePlan compile_plan(const std::string& source, const std::string& predicate,
                                     const std::optional<std::string>& engine,
                                     const std::vector<std::string>& import_roots, std::string& engine_used) {
  auto program = build_program(source, engine, import_roots);
  engine_used = program->annotations.engine;
  return compiler::predicate_plan(*program, predicate, {}, std::nullopt);
}

}  // namespace velorin::pipeline
