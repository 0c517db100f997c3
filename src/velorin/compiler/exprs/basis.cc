// The basis-function set per engine name, built once per engine.
#include "velorin/compiler/exprs/basis.h"

#include <map>
#include <mutex>

#include "velorin/compiler/dialects/dialect.h"
#include "velorin/compiler/exprs/catalogue.h"

namespace velorin::compiler {

std::set<std::string> basis_functions_for_engine(std::string_view engine) {
  static std::mutex mutex;
  static std::map<std::string, std::set<std::string>, std::less<>> cache;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(engine); it != cache.end()) return it->second;
  }
  // Throws for an unknown engine, so only the supported names are cached.
  const auto dialect = dialects::get(engine);
  std::set<std::string> names = basis_functions(*dialect);
  std::lock_guard lock(mutex);
  cache.try_emplace(std::string(engine), names);
  return names;
}

}  // namespace velorin::compiler
