// The built-in catalogue: the language's function and operator names mapped to
// SQL templates, merged with an engine's own tables, and the template filler.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "velorin/compiler/dialects/dialect.h"

namespace velorin::compiler {

// "aead.decrypt_bytes" → "AeadDecryptBytes": dots become "_", then every
// "_"-separated piece gets its first character upper-cased.
std::string to_camel_case(std::string_view name);

// The bulk SQL functions as (camel-case key, "UPPER.NAME(%s)"), in stored
// order. Built once per process.
std::span<const std::pair<std::string, std::string>> bulk_built_in_functions();
// The base functions and operators, written in the engine-neutral vocabulary.
dialects::TemplateTable base_built_in_functions();
dialects::TemplateTable base_infix_operators();

// The merged function and operator tables of one engine: bulk, then base, then
// the engine's own (later sources win), without empty templates. The texts
// live in static storage, so the views stay valid for the whole process.
class BuiltInTables {
 public:
  using Table = std::unordered_map<std::string_view, std::string_view>;

  BuiltInTables(Table functions, Table operators)
      : functions_(std::move(functions)), operators_(std::move(operators)) {}

  std::optional<std::string_view> function_template(std::string_view name) const { return find(functions_, name); }
  std::optional<std::string_view> operator_template(std::string_view name) const { return find(operators_, name); }
  const Table& functions() const { return functions_; }
  const Table& operators() const { return operators_; }

 private:
  static std::optional<std::string_view> find(const Table& table, std::string_view name) {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }

  Table functions_;
  Table operators_;
};

// Builds the merged tables of a dialect afresh.
BuiltInTables merge_built_in_tables(const dialects::Dialect& dialect);
// The merged tables of a dialect, built once per process per dialect class
// (dialects are stateless, so the class decides the tables). Thread-safe.
std::shared_ptr<const BuiltInTables> built_in_tables(const dialects::Dialect& dialect);

// Every name the translator knows as a function for the dialect: the keys of
// all five tables (before empty templates are removed) plus the names handled
// by the translator itself (Cast, If, SqlExpr, the window functions, …).
std::set<std::string> basis_functions(const dialects::Dialect& dialect);

// Fills a template with already-translated argument texts:
// - "{0}", "{1}", …: positional, when "{0}", "{1}" or "{2}" occurs; placeholders
//   without an argument stay as written;
// - a single "%s" with two or more arguments: all arguments joined with ", ";
// - otherwise each "%s" takes the next argument; surplus "%s" stay, surplus
//   arguments are dropped.
// Only the template is scanned for placeholders, never the inserted texts, so
// an argument such as the literal '{1}' is kept as written.
std::string apply_template(std::string_view sql_template, std::span<const std::string> args);
std::string apply_template(std::string_view sql_template, std::span<const std::string_view> args);

// An operator call: "{left}"/"{right}" when the template has them, otherwise
// apply_template over the two operands; always wrapped in parentheses.
std::string apply_operator_template(std::string_view sql_template, std::string_view left, std::string_view right);

// The exact argument count a few built-ins require, if the name is one of them.
std::optional<std::size_t> exact_arity(std::string_view name);
// Throws CompileError "Built-in function <name> expects <n>-<n> arguments, got
// <count>" when the name requires another count.
void check_exact_arity(std::string_view name, std::size_t count);

}  // namespace velorin::compiler
