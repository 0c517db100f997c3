// The engine-name lookup of dialects.
#include <string>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/dialects/bigquery.h"
#include "velorin/compiler/dialects/databricks.h"
#include "velorin/compiler/dialects/dialect.h"
#include "velorin/compiler/dialects/duckdb.h"
#include "velorin/compiler/dialects/presto.h"
#include "velorin/compiler/dialects/psql.h"
#include "velorin/compiler/dialects/sqlite.h"
#include "velorin/compiler/dialects/trino.h"

namespace velorin::dialects {

std::unique_ptr<const Dialect> get(std::string_view name) {
  if (name == "bigquery") return std::make_unique<BigQueryDialect>();
  if (name == "sqlite") return std::make_unique<SqLiteDialect>();
  if (name == "psql") return std::make_unique<PostgreSqlDialect>();
  if (name == "trino") return std::make_unique<TrinoDialect>();
  if (name == "presto") return std::make_unique<PrestoDialect>();
  if (name == "databricks") return std::make_unique<DatabricksDialect>();
  if (name == "duckdb") return std::make_unique<DuckDbDialect>();
  std::string message = "Unsupported engine '";
  message.append(name).append("'. Supported engines: ");
  for (size_t i = 0; i < std::size(kSupportedEngines); ++i) {
    if (i > 0) message += ", ";
    message += kSupportedEngines[i];
  }
  message += ".";
  throw CompileError(std::move(message));
}

}  // namespace velorin::dialects
