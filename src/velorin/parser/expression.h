// Expressions and propositions: the recognisers that turn one span of
// statement text into expression, call, record and proposition nodes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/parser/json.h"
#include "velorin/parser/traverse.h"

namespace velorin::parser {

// The per-thread function-mode flag that widens the operator table; reset by
// the file parser at the start of every parse.
bool& fun_mode();

// Expression node; never "no match" (throws "Could not parse expression of a value.").
Json parse_expression(const SpanString& span);
// Call node {"predicate_name", "record"}, or nullopt when the text is not a call.
std::optional<Json> parse_call(const SpanString& span, bool aggregation_allowed);
// Record internals {"field_value": [...]}.
Json parse_record_internals(const SpanString& span, bool is_record_literal, bool aggregation_allowed);
// Proposition node; never "no match" (throws "Could not parse proposition.").
Json parse_proposition(const SpanString& span);

}  // namespace velorin::parser
