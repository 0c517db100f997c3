// Text-level recognition of number and string literals: the decimal float
// syntax and the three quoted string forms with their escapes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velorin::parser {

// Walks `text` as a decimal floating-point number (optional sign, digits with
// an optional fraction and exponent, or inf / infinity / nan in any case).
struct FloatScan {
  size_t dead_at;  // first index at which no number can continue the text; text.size() if none
  bool complete;   // the whole text is a number
};
FloatScan scan_float(std::string_view text);

inline bool is_float_text(std::string_view text) { return scan_float(text).complete; }

// The value of a string literal in any of its three forms, or nullopt when the
// text is not exactly one string literal.
std::optional<std::string> string_literal_value(std::string_view text);

// Resolves the escapes of a single-quoted string's inside and reads the result
// as UTF-8, replacing invalid sequences.
std::string resolve_single_quoted(std::string_view inside);

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velorin::parser
