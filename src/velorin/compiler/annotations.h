// What a program's annotation rules (heads beginning with "@") say: engine,
// flags, limits, orders, grounding, iterations and the SQL preamble. Read
// once per program; every answer afterwards is a lookup.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/parser/json.h"

namespace velorin::compiler {

struct Ground {
  std::string table_name;
  std::optional<std::string> copy_to_file;
  bool overwrite = true;
};

struct IterationDef {
  std::vector<std::string> predicates;
  int64_t repetitions = 10;
  std::optional<std::string> stop_signal;
};

class Annotations {
 public:
  // Reads every annotation rule; throws CompileError for an unknown one.
  static Annotations extract(const JsonArray& rules);
  static Annotations extract(const std::vector<const Json*>& rules);

  std::optional<int64_t> limit_of(std::string_view predicate) const;
  std::optional<std::vector<std::string>> order_by(std::string_view predicate) const;
  std::string order_by_clause(std::string_view predicate) const;
  std::optional<Ground> ground(std::string_view predicate) const;
  std::string dataset() const;
  bool ok_injection(std::string_view predicate) const;
  bool use_with(std::string_view predicate) const;
  bool should_typecheck() const;
  // Throws CompileError when an iteration lacks its predicates or repetitions.
  std::map<std::string, IterationDef> iterations() const;
  std::string preamble() const;

  // Settings of one predicate ("with", "limit", "ground", …), or null.
  const std::map<std::string, Json>* settings_of(std::string_view predicate) const;

  // Ordered maps keep every answer and the preamble deterministic.
  std::string engine = "duckdb";
  std::optional<std::string> dataset_name;
  std::map<std::string, std::map<std::string, Json>, std::less<>> predicate_annotations;
  std::map<std::string, std::string, std::less<>> flag_values;
  std::map<std::string, std::string, std::less<>> attached_databases;
  std::set<std::string, std::less<>> udf_predicates;
  std::map<std::string, std::vector<std::string>, std::less<>> tvf_predicates;
  std::map<std::string, std::string, std::less<>> bare_aggregations;
  std::map<std::string, Json, std::less<>> engine_settings;
};

// The arguments of an annotation head: (field name, argument expression),
// borrowed from the head, which must outlive the list.
std::vector<std::pair<std::string, const Json*>> field_values(const Json& head);
std::optional<std::string> extract_predicate_name(const Json& expression);
std::optional<std::string> extract_string_literal(const Json& expression);
// Signed 64-bit decimal with an optional sign; nothing for anything else.
std::optional<int64_t> parse_i64(std::string_view text);

}  // namespace velorin::compiler
