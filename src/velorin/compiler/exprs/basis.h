// The names the expression translator knows as functions, per engine.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace velorin::compiler {

// Every name the translator treats as a built-in function for the engine
// (the basis-function set). Throws CompileError for an unknown engine.
std::set<std::string> basis_functions_for_engine(std::string_view engine);

}  // namespace velorin::compiler
