// Expressions and propositions: the recognisers that turn one span of
// statement text into expression, call, record and proposition nodes.
//
// Every recogniser either claims its text (returns a node, or throws
// ParsingException) or declines (returns std::nullopt) so that the next one in
// the fixed trial order is tried.
#pragma once

#include <optional>
#include <span>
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

// ---- Expression recognisers ----

// «name(inside)» with an arbitrary pair of brackets.
struct GenericCall {
  std::string name;  // "`=`" and "`~`" already turned into "=" and "~"
  SpanString name_span;
  SpanString inside;
};
std::optional<GenericCall> parse_generic_call(const SpanString& span, char open, char close);

// Whether the text is a variable name; throws for the reserved «x_» names.
bool is_variable_name(const SpanString& span);
// Whether parse_number would claim the text.
bool is_number_text(std::string_view text);
// Whether the text is a name that every expression trial before the variable
// trial declines: lower-case letters, digits and underscores, not a number or
// a word literal.
bool is_plain_variable(std::string_view v);
// {"var_name": name}
std::optional<Json> parse_variable(const SpanString& span);
// Record internals of a «{...}» record literal.
std::optional<Json> parse_record(const SpanString& span);
// {"record": expr, "subscript": ...}. Only valid where no infix operator lies
// at the top level of the span (it runs after the infix trial).
std::optional<Json> parse_subscript(const SpanString& span);
// A call of "Element" per index of «array[i, j]».
std::optional<Json> parse_array_sub(const SpanString& span);
// {"if_then": [...], "otherwise": expr}
std::optional<Json> parse_implication(const SpanString& span);
// False when the text cannot be an if-then-else: it starts with «if» and a
// blank or line break.
inline bool may_be_if_then_else(std::string_view v) {
  return v.size() >= 3 && v[0] == 'i' && v[1] == 'f' && (v[2] == ' ' || v[2] == '\n');
}
// {"call": the "IsNull" call of a negation}
std::optional<Json> parse_negation_expression(const SpanString& span);

// ---- Combine (aggregation) forms ----

// The combine rule: head "Combine" with one aggregated field "bralix_value";
// "body" only when there are conjuncts.
Json build_tree_for_combine(Json argument, std::string op, std::optional<JsonArray> conjuncts,
                            std::string_view whole_text);
// «combine Op= expr :- conjunct, ...»: the combine rule.
std::optional<Json> parse_combine(const SpanString& span);
// «Op{expr :- conjunct, ...}»: the combine rule.
std::optional<Json> parse_ultra_concise_combine(const SpanString& span);
// «x Op= expr :- conjunct, ...»: a unification of x with a combine.
std::optional<Json> parse_concise_combine(const SpanString& span);

// ---- Operators ----

using OperatorList = std::span<const std::string_view>;

// The standard operator table in precedence order, loosest first; in function
// mode the six function-mode operators come before it.
OperatorList standard_operators();
// The operators propositions try before everything else.
inline constexpr std::string_view kLogicalOperators[] = {"&&", "||"};
// The default set of operators to skip: none.
inline constexpr OperatorList EMPTY_DISALLOW{};
// The operators expressions skip.
inline constexpr std::string_view kExpressionSkip[] = {"~"};

// Splits at the last top-level occurrence of the first operator of
// `operators` (the standard table when absent) that occurs; a call node.
std::optional<Json> parse_infix(const SpanString& span, std::optional<OperatorList> operators, OperatorList skip);

// ---- Propositions ----

std::optional<Json> parse_unification(const SpanString& span);
std::optional<Json> parse_inclusion(const SpanString& span);
std::optional<Json> parse_negation(const SpanString& span);
std::optional<Json> parse_propositional_implication(const SpanString& span);
// The predicate node that holds when `conjunction` has no solution.
Json negation_tree(const SpanString& span, Json conjunction);
// negation_tree for the negation's text, without booking that text.
Json negation_node(std::string_view text, Json conjunction);
// «left => right» as ~(left, ~right); `right_span` is the text of `right`.
Json propositional_implication(const SpanString& span, Json left, Json right, const SpanString& right_span);

}  // namespace velorin::parser
