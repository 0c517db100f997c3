// Presto dialect.
#include "velorin/compiler/dialects/presto.h"

#include "velorin/compiler/dialects/library.h"

namespace velorin::dialects {

std::string_view PrestoDialect::library_program() const { return dialects::library_program("presto"); }

}  // namespace velorin::dialects
