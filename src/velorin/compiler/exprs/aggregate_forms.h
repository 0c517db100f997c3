// The per-engine SQL written directly for Array, ArgMin and ArgMax over a
// record {arg: a, value: v}, instead of going through a template.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velorin::compiler {

enum class DirectAggregate { Array, ArgMin, ArgMax };

// The aggregate a function name stands for, if it has direct forms at all.
std::optional<DirectAggregate> direct_aggregate_of(std::string_view function_name);

// Whether the engine has a direct form for the aggregate (PostgreSQL has none
// for ArgMin and ArgMax; unknown engines have none).
bool has_direct_aggregate_form(std::string_view engine, DirectAggregate aggregate);

// The direct form over the SQL of the arg and value expressions. Requires
// has_direct_aggregate_form.
std::string direct_aggregate_form(std::string_view engine, DirectAggregate aggregate, std::string_view arg,
                                  std::string_view value);

// SQLite keeps an entangled pair together through its MagicalEntangle user
// function: the (arg, value) texts to use instead of the plain ones.
std::pair<std::string, std::string> sqlite_entangled_pair(std::string_view arg, std::string_view value,
                                                          std::string_view entangled_with);

}  // namespace velorin::compiler
