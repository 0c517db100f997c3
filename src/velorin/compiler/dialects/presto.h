// Presto: as Trino, except that Format must be spelled out from a literal
// format string.
#pragma once

#include "velorin/compiler/dialects/trino.h"

namespace velorin::dialects {

class PrestoDialect : public TrinoDialect {
 public:
  std::string_view name() const override { return "presto"; }
  bool needs_literal_format() const override { return true; }
  std::string_view library_program() const override;
};

}  // namespace velorin::dialects
