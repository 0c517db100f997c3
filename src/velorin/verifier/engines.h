// The engines whose built-in names the checker knows, in their fixed order.
#pragma once

#include <array>
#include <string_view>

namespace velorin::verifier {

inline constexpr std::array<std::string_view, 7> kEngines = {"bigquery", "sqlite",     "psql",  "trino",
                                                             "presto",   "databricks", "duckdb"};

}  // namespace velorin::verifier
