// The steps behind each module function.
#include "velorin/python/pipeline.h"

#include "velorin/common/compile_error.h"
#include "velorin/parser/parse.h"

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
  return parser::parse_file(source, file_name, import_roots).to_string_fmt(true);
}

std::vector<std::string> check(const std::string& source, const std::vector<std::string>& import_roots) {
  parser::parse_file(source, std::nullopt, import_roots);
  throw NotBuiltError("check: the static checker is not built yet");
}

std::string compile(const std::string& source, const std::string& /*predicate*/, const Pagination& /*pagination*/,
                    const std::optional<std::string>& /*engine*/, const std::vector<std::string>& import_roots,
                    const std::optional<std::string>& /*pattern*/) {
  parser::parse_file(source, std::nullopt, import_roots);
  throw NotBuiltError("compile: program assembly is not built yet");
}

std::vector<std::pair<std::string, std::string>> compile_all(const std::string& source,
                                                             const std::optional<std::string>& /*engine*/,
                                                             const std::vector<std::string>& import_roots) {
  parser::parse_file(source, std::nullopt, import_roots);
  throw NotBuiltError("compile_all: program assembly is not built yet");
}

}  // namespace velorin::pipeline
