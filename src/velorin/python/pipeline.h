// What each module function does, in plain C++: argument values in, text out.
// Errors are thrown (ParsingException, CompileError, InternalError) and turned
// into Python exceptions by module.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velorin/compiler/assembly.h"

namespace velorin::pipeline {

struct Pagination {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
};

extern const char* const kSupportedEngines[7];

// An unsupported engine name; raised as ValueError with this message.
struct EngineError {
  std::string message;
};
void check_engine(const std::optional<std::string>& engine);

std::string parse(const std::string& source, const std::optional<std::string>& file_name,
                  const std::vector<std::string>& import_roots);
// The same text, written into `text` (emptied first), whose memory a caller
// may keep from call to call.
void parse_into(const std::string& source, const std::optional<std::string>& file_name,
                const std::vector<std::string>& import_roots, std::string& text);
std::vector<std::string> check(const std::string& source, const std::vector<std::string>& import_roots);
std::string compile(const std::string& source, const std::string& predicate, const Pagination& pagination,
                    const std::optional<std::string>& engine, const std::vector<std::string>& import_roots,
                    const std::optional<std::string>& pattern);
// Pairs in ascending byte order of the predicate name.
std::vector<std::pair<std::string, std::string>> compile_all(const std::string& source,
                                                             const std::optional<std::string>& engine,
                                                             const std::vector<std::string>& import_roots);

// The steps of one predicate for a runner: preamble, grounded tables,
// iterations and the final statement. `engine_used` receives the engine in force.
compiler::PredicatePlan compile_plan(const std::string& source, const std::string& predicate,
                                     const std::optional<std::string>& engine,
                                     const std::vector<std::string>& import_roots, std::string& engine_used);

}  // namespace velorin::pipeline
