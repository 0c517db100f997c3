// PostgreSQL composite types: the record types a program builds, declared
// (each once, inner types first, idempotently) when the final SQL casts to
// them; and the SQL type of a combine's aggregated value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/compiler/dialects/dialect.h"
#include "velorin/compiler/types/types.h"
#include "velorin/parser/json.h"

namespace velorin::compiler {

class BralixProgram;

// Type name → type, in the order the types were first met.
using RecordTypeRegistry = std::vector<std::pair<std::string, type_inference::Type>>;

std::string record_type_definitions(const BralixProgram& program, const dialects::Dialect& dialect,
                                    std::string_view statement);
void collect_record_types(const Json& value, RecordTypeRegistry& registry);
void register_record_type(const type_inference::Type& type, RecordTypeRegistry& registry);
std::string type_to_psql(const type_inference::Type& type);
type_inference::Type aggregation_result_type(const BralixProgram& program, std::string_view function,
                                             const Json* argument, const Json& body);
std::optional<std::string> combine_psql_type(const BralixProgram& program, const Json& combine);

}  // namespace velorin::compiler
