// Each engine's library program: Velorin source embedded at build time.
#pragma once

#include <string_view>

namespace velorin::dialects {

// The library program text of an engine ("bigquery", "sqlite", …); empty for
// an unknown engine.
std::string_view library_program(std::string_view engine);

}  // namespace velorin::dialects
