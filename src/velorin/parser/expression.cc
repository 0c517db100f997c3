// parse_expression: the fixed order of expression trials, and the literal,
// list and variable recognisers.
#include "velorin/parser/expression.h"

#include "velorin/parser/literals.h"
#include "velorin/parser/nesting.h"
#include "velorin/parser/nodes.h"
#include "velorin/parser/walk_index.h"

namespace velorin::parser {

using nodes::literal;
using nodes::object;

bool& fun_mode() {
  thread_local bool flag = false;
  return flag;
}

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<Json> parse_number(std::string_view text) {
  if (!text.empty() && text.back() == 'u') text.remove_suffix(1);
  if (text == "\xE2\x88\x9E") return nodes::number_literal("-1");  // ∞
  if (!is_float_text(text)) return std::nullopt;
  return nodes::number_literal(std::string(text));
}

std::optional<Json> parse_string(std::string_view text) {
  std::optional<std::string> value = string_literal_value(text);
  if (!value) return std::nullopt;
  return nodes::string_literal(std::move(*value));
}

std::optional<Json> parse_list(const SpanString& span) {
  const std::string_view v = span.view();
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') return std::nullopt;
  SpanString inside = span.sub(1, v.size() - 1);
  if (!fast::is_whole(inside)) return std::nullopt;
  inside = fast::strip(inside);
  JsonArray elements;
  if (!inside.empty()) {
    std::vector<SpanString> pieces = fast::split(inside, ",");
    elements.reserve(pieces.size());
    for (const SpanString& piece : pieces) elements.push_back(parse_expression(piece));
  }
  return literal("the_list", object("element", Json(std::move(elements))));
}

std::optional<Json> parse_word_literal(std::string_view v) {
  if (v == "true" || v == "false") return literal("the_bool", object("the_bool", v));
  if (v == "null") return literal("the_null", object("the_null", "null"));
  return std::nullopt;
}

std::optional<Json> parse_predicate_literal(std::string_view v) {
  bool is_name = !v.empty() && is_upper(v[0]);
  for (size_t i = 1; is_name && i < v.size(); ++i)
    is_name = is_upper(v[i]) || is_lower(v[i]) || is_digit(v[i]) || v[i] == '_';
  if (!is_name && v != "++?" && v != "nil") return std::nullopt;
  return nodes::predicate_literal(v);
}

// Each trial either claims the text, filling `out`, or declines. They are
// kept out of line and called through one table so that the recursion only
// carries the frames of the trials actually active.
using Trial = bool (*)(const SpanString& span, Json& out);

// Stores a claimed node in `out`, under `key` unless the key is empty.
[[gnu::noinline]] bool claim(std::optional<Json>&& result, Json& out, std::string_view key) {
  if (!result) return false;
  out = key.empty() ? std::move(*result) : nodes::single(key, std::move(*result));
  return true;
}

// Most expressions are short names and numbers: the trials below first look
// at the characters their recogniser starts with, so that text they cannot
// claim costs no call of the recogniser.
[[gnu::noinline]] bool trial_combine(const SpanString& span, Json& out) {
  if (!span.view().starts_with("combine ")) return false;
  return claim(parse_combine(span), out, "combine");
}
[[gnu::noinline]] bool trial_implication(const SpanString& span, Json& out) {
  if (!may_be_if_then_else(span.view())) return false;
  return claim(parse_implication(span), out, "implication");
}
[[gnu::noinline]] bool trial_literal(const SpanString& span, Json& out) {
  const std::string_view v = span.view();
  if (claim(parse_number(v), out, "")) return true;
  // Every string literal starts with a quote.
  if (!v.empty() && (v.front() == '"' || v.front() == '\'') && claim(parse_string(v), out, "")) return true;
  return false;
}
[[gnu::noinline]] bool trial_list(const SpanString& span, Json& out) {
  if (!span.view().starts_with('[')) return false;
  return claim(parse_list(span), out, "");
}
[[gnu::noinline]] bool trial_word(const SpanString& span, Json& out) {
  const std::string_view v = span.view();
  return claim(parse_word_literal(v), out, "") || claim(parse_predicate_literal(v), out, "");
}
[[gnu::noinline]] bool trial_variable(const SpanString& span, Json& out) {
  if (!is_variable_name(span)) return false;
  // {"variable": {"var_name": name}}, built in place.
  out = nodes::single("variable", object("var_name", span.view()));
  return true;
}
[[gnu::noinline]] bool trial_record(const SpanString& span, Json& out) {
  return claim(parse_record(span), out, "record");
}
[[gnu::noinline]] bool trial_propositional_implication(const SpanString& span, Json& out) {
  std::optional<Json> r = parse_propositional_implication(span);
  if (!r || !r->has("predicate")) return false;
  out = object("call", std::move(r->at("predicate")));
  return true;
}
[[gnu::noinline]] bool trial_call(const SpanString& span, Json& out) {
  return claim(parse_call(span, /*aggregation_allowed=*/false), out, "call");
}
[[gnu::noinline]] bool trial_ultra_concise_combine(const SpanString& span, Json& out) {
  return claim(parse_ultra_concise_combine(span), out, "combine");
}
[[gnu::noinline]] bool trial_infix(const SpanString& span, Json& out) {
  return claim(parse_infix(span, std::nullopt, kExpressionSkip), out, "call");
}
[[gnu::noinline]] bool trial_subscript(const SpanString& span, Json& out) {
  return claim(parse_subscript(span), out, "subscript");
}
[[gnu::noinline]] bool trial_negation(const SpanString& span, Json& out) {
  return claim(parse_negation_expression(span), out, "");
}
[[gnu::noinline]] bool trial_array_sub(const SpanString& span, Json& out) {
  return claim(parse_array_sub(span), out, "call");
}

// The order is the design: the first trial that claims the text wins.
constexpr Trial kTrials[] = {
    trial_combine,  trial_implication,
    trial_literal,  trial_list,
    trial_word,     trial_variable,
    trial_record,   trial_propositional_implication,
    trial_call,     trial_ultra_concise_combine,
    trial_infix,    trial_subscript,
    trial_negation, trial_array_sub,
};

// The variable trial's node with its heritage, built in one go.
[[gnu::noinline]] Json variable_expression(const SpanString& span) {
  is_variable_name(span);  // throws for the reserved names
  return nodes::variable_expression(span.view());
}

}  // namespace

// The text parse_number claims.
bool is_number_text(std::string_view text) {
  if (!text.empty() && text.back() == 'u') text.remove_suffix(1);
  return text == "\xE2\x88\x9E" || is_float_text(text);
}

// The most common expression, a variable name. Every trial before the
// variable trial declines a name of lower-case letters, digits and
// underscores unless it is a number or one of the words below.
bool is_plain_variable(std::string_view v) {
  if (v.empty() || !(v[0] == '_' || is_lower(v[0]))) return false;
  for (char c : v)
    if (!(is_lower(c) || is_digit(c) || c == '_')) return false;
  if (v == "true" || v == "false" || v == "null" || v == "nil") return false;
  // Of such names, only spellings of "inf", "infinity" and "nan" are numbers.
  return !((v[0] == 'i' || v[0] == 'n') && is_number_text(v));
}

Json parse_expression(const SpanString& span) {
  NestingGuard guard(span, /*counts=*/true);
  charge_tree_text(span.size(), span);
  if (is_plain_variable(span.view())) return variable_expression(span);
  Json node;
  for (Trial trial : kTrials)
    if (trial(span, node)) {
      nodes::add_heritage(node, span.view());
      return node;
    }
  throw ParsingException("Could not parse expression of a value.", span);
}

bool is_variable_name(const SpanString& span) {
  const std::string_view v = span.view();
  if (v.empty() || !(v[0] == '_' || is_lower(v[0]))) return false;
  for (char c : v)
    if (!(is_lower(c) || is_digit(c) || c == '_')) return false;
  if (v.size() >= 2 && v.substr(0, 2) == "x_")
    throw ParsingException(
        "Variables starting with x_ are reserved to be Bralix compiler internal. Please use a different name.", span);
  return true;
}

std::optional<Json> parse_variable(const SpanString& span) {
  if (!is_variable_name(span)) return std::nullopt;
  return object("var_name", span.view());
}

}  // namespace velorin::parser
