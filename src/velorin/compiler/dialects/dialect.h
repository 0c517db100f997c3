// The engine interface: every difference between the SQL engines, answered by
// one stateless object per engine. The base class holds the common answers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/compiler/dialects/type_view.h"

namespace velorin::dialects {

// How a GROUP BY clause names its keys.
enum class GroupBySpec : uint8_t {
  ByName = 0,        // the output column names
  ByIndex = 1,       // the 1-based positions in the SELECT list
  ByExpression = 2,  // the full SQL expressions again
};

// One template of a function or operator table ("%s", "{0}"…, "{left}"/"{right}").
struct TemplateEntry {
  std::string_view name;
  std::string_view sql_template;
};
// A constant table of templates; the entries live in static storage.
using TemplateTable = std::span<const TemplateEntry>;

// One field handed to record_literal. The type is not owned and only needs to
// outlive the call.
struct RecordField {
  std::string name;
  std::string sql;
  const TypeView* type = nullptr;
};

// The engine names, in the order used by messages and by whole-engine loops.
inline constexpr std::string_view kSupportedEngines[] = {"bigquery", "sqlite",     "psql",  "trino",
                                                         "presto",   "databricks", "duckdb"};

class Dialect {
 public:
  virtual ~Dialect() = default;

  virtual std::string_view name() const = 0;
  // Templates that add to or replace the catalogue's base functions.
  virtual TemplateTable built_in_functions() const = 0;
  // Whether "Format" must be expanded from a literal format string.
  virtual bool needs_literal_format() const { return false; }
  // Templates that add to or replace the base operators.
  virtual TemplateTable infix_operators() const = 0;
  // Field access; bare_record is set when the record SQL holds no "." (a table alias).
  virtual std::string subscript(std::string_view record, std::string_view field, bool bare_record) const;
  // The engine's library rules, written in Velorin.
  virtual std::string_view library_program() const = 0;
  // FROM item for one unnested list: "{0}" is the list, "{1}" the value name.
  virtual std::string_view unnest_phrase() const = 0;
  virtual std::string_view array_phrase() const { return "ARRAY[%s]"; }
  virtual GroupBySpec group_by_spec_by() const = 0;
  virtual std::string predicate_literal(std::string_view predicate_name) const;
  virtual bool is_postgresqlish() const { return false; }
  virtual std::string_view cascading_deletion_word() const { return ""; }
  virtual bool supports_create_or_replace() const { return false; }
  virtual std::string empty_array_literal() const;
  virtual std::string record_literal(std::span<const RecordField> fields) const = 0;
  virtual std::string scalar_sql_type(const TypeView& type) const;
  // Not meant to be overridden: built on the engine's own scalar_sql_type.
  virtual std::string row_field_type(const TypeView& type) const;
  virtual std::string str_literal(std::string_view text) const;
  // Whether a rule standing for a combine expression gets the combine decoration.
  virtual bool decorate_combine_rule() const { return false; }
  // The search filter's test of one column against a pattern that comes from
  // the caller; the pattern is escaped so it always stays one literal.
  virtual std::string regex_match_condition(std::string_view column, std::string_view pattern) const;
  virtual std::string string_cast(std::string_view sql) const;
  virtual std::string_view today_relation_sql() const;
  virtual std::string_view now_relation_sql() const;
};

// The dialect of an engine name, matched exactly. Throws CompileError
// "Unsupported engine '<name>'. Supported engines: …." for any other name.
std::unique_ptr<const Dialect> get(std::string_view name);

// kRecordTypePrefix + the decimal SipHash-1-3 (zero keys) of the type's
// display text followed by the byte 0xFF. Stable across runs and machines.
inline constexpr std::string_view kRecordTypePrefix = "bralixrecord";
std::string record_type_name(std::string_view type_text);
std::string record_type_name(const TypeView& type);
// The type of a field; a missing type reads as "any".
const TypeView& field_type(const RecordField& field);
// The fields sorted by name (bytewise), equal names keeping their order.
std::vector<const RecordField*> fields_by_name(std::span<const RecordField> fields);
// The display text of a record type made of the given fields (Postgres casts
// record literals to the type named after it): "{a: number, b: string}".
std::string record_type_text(std::span<const RecordField> fields);

}  // namespace velorin::dialects
