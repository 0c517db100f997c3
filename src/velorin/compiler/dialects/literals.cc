// String-literal writers shared by the engines.
#include "velorin/compiler/dialects/literals.h"

namespace velorin::dialects {

std::string quote_standard(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string quote_with_backslashes(std::string_view text, char enclosing, bool escape_line_breaks) {
  std::string out;
  out.reserve(text.size() + 2);
  out += enclosing;
  for (char c : text) {
    if (escape_line_breaks && c == '\n') {
      out += "\\n";
    } else if (escape_line_breaks && c == '\r') {
      out += "\\r";
    } else {
      if (c == '\\' || c == enclosing) out += '\\';
      out += c;
    }
  }
  out += enclosing;
  return out;
}

}  // namespace velorin::dialects
