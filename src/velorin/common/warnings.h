// Warnings that do not stop compilation ("[WARNING] …", "[STUCK] …"): one
// line each, sent to a pluggable sink. The Python module installs a sink that
// writes to sys.stderr; tests install their own.
#pragma once

#include <functional>
#include <string_view>

namespace velorin {

using WarningSink = std::function<void(std::string_view line)>;

// Emits one warning line (without the trailing newline).
void warn(std::string_view line);
// Installs a sink and returns the previous one; an empty sink means stderr.
WarningSink set_warning_sink(WarningSink sink);

}  // namespace velorin
