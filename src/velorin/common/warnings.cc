// Default warning sink: the process's standard error stream.
#include "velorin/common/warnings.h"

#include <cstdio>

namespace velorin {

namespace {
// Calls run under the interpreter lock and never overlap, so one slot suffices.
WarningSink& sink_slot() {
  static WarningSink sink;
  return sink;
}
}  // namespace

void warn(std::string_view line) {
  if (const WarningSink& sink = sink_slot()) {
    sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

WarningSink set_warning_sink(WarningSink sink) {
  WarningSink previous = std::move(sink_slot());
  sink_slot() = std::move(sink);
  return previous;
}

}  // namespace velorin
