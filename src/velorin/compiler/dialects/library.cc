// The engine library programs, looked up in the table the build embeds.
#include "velorin/compiler/dialects/library.h"

#include <utility>

namespace velorin::dialects {

extern const std::pair<std::string_view, std::string_view> kLibraryPrograms[];
extern const unsigned kLibraryProgramCount;

std::string_view library_program(std::string_view engine) {
  for (unsigned i = 0; i < kLibraryProgramCount; ++i) {
    if (kLibraryPrograms[i].first == engine) return kLibraryPrograms[i].second;
  }
  return {};
}

}  // namespace velorin::dialects
