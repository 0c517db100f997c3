// String-literal writers shared by the engines. Text from outside (program
// strings, flag values, search patterns) goes through these, so it can never
// end the literal early.
#pragma once

#include <string>
#include <string_view>

namespace velorin::dialects {

// 'text' with every "'" doubled: standard SQL, where a backslash is an
// ordinary character inside a literal.
std::string quote_standard(std::string_view text);

// For engines where a backslash escapes inside literals: every backslash and
// every `enclosing` quote gets a backslash in front, and the whole is enclosed
// in `enclosing`. With escape_line_breaks, line feeds and carriage returns are
// written as \n and \r (engines that reject raw line breaks in literals).
std::string quote_with_backslashes(std::string_view text, char enclosing, bool escape_line_breaks);

}  // namespace velorin::dialects
