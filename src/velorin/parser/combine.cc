// The three combine (aggregation) forms: «combine Op= expr :- body»,
// «Op{expr :- body}» and the proposition «x Op= expr :- body».
#include "velorin/parser/expression.h"
#include "velorin/parser/nesting.h"
#include "velorin/parser/nodes.h"
#include "velorin/parser/walk_index.h"

namespace velorin::parser {

using nodes::object;

namespace {

JsonArray parse_conjuncts(const SpanString& body) {
  std::vector<SpanString> pieces = fast::split(body, ",");
  JsonArray conjuncts;
  conjuncts.reserve(pieces.size());
  for (const SpanString& piece : pieces) conjuncts.push_back(parse_proposition(piece));
  return conjuncts;
}

// Argument expression and optional body of «expr :- conjunct, ...».
Json combine_from(const SpanString& text, std::string op, const SpanString& whole) {
  charge_tree_text(2 * whole.size(), whole);
  auto [argument_text, body] = fast::split_in_one_or_two(text, ":-");
  Json argument = parse_expression(argument_text);
  std::optional<JsonArray> conjuncts;
  if (body) conjuncts = parse_conjuncts(*body);
  return build_tree_for_combine(std::move(argument), std::move(op), std::move(conjuncts), whole.view());
}

}  // namespace

Json build_tree_for_combine(Json argument, std::string op, std::optional<JsonArray> conjuncts,
                            std::string_view whole_text) {
  // The keys of each object are listed in their sorted order, so that each
  // entry is appended where it belongs.
  Json aggregation =
      object("argument", std::move(argument), "expression_heritage", whole_text, "operator", std::move(op));
  Json field = object("field", "bralix_value", "value", object("aggregation", std::move(aggregation)));
  Json head = nodes::call_node("Combine", object("field_value", nodes::array_of(std::move(field))));
  if (!conjuncts) return object("full_text", whole_text, "head", std::move(head));
  return object("body", object("conjunction", object("conjunct", Json(std::move(*conjuncts)))), "full_text", whole_text,
                "head", std::move(head));
}

std::optional<Json> parse_combine(const SpanString& span) {
  const std::string_view v = span.view();
  if (v.size() < 8 || v.substr(0, 8) != "combine ") return std::nullopt;
  charge_tree_text(2 * span.size(), span);
  auto [head, body] = fast::split_in_one_or_two(span.sub_from(8), ":-");
  auto [op, argument_text] = fast::split_in_two(head, "=");
  Json argument = parse_expression(argument_text);
  std::optional<JsonArray> conjuncts;
  if (body) conjuncts = parse_conjuncts(*body);
  return build_tree_for_combine(std::move(argument), op.to_string(), std::move(conjuncts), v);
}

std::optional<Json> parse_ultra_concise_combine(const SpanString& span) {
  std::optional<GenericCall> call = parse_generic_call(span, '{', '}');
  if (!call) return std::nullopt;
  return combine_from(call->inside, std::move(call->name), span);
}

std::optional<Json> parse_concise_combine(const SpanString& span) {
  std::vector<SpanString> sides = fast::split_raw_if_cut(span, "=");
  if (sides.size() != 2) return std::nullopt;
  std::vector<SpanString> words = fast::split_on_whitespace(sides[0]);
  if (words.size() < 2) return std::nullopt;
  const SpanString& op = words.back();
  const std::string_view o = op.view();
  // «a != b», «a <= b» and «a >= b» are comparisons; a lower-case word is a
  // variable, not an aggregation operator.
  if (o == "!" || o == "<" || o == ">" || (o[0] >= 'a' && o[0] <= 'z')) return std::nullopt;
  Json left = parse_expression(fast::strip(span.sub(0, op.start() - span.start())));
  Json combine = combine_from(sides[1], op.to_string(), span);
  return object("unification",
                object("left_hand_side", std::move(left), "right_hand_side", object("combine", std::move(combine))));
}

}  // namespace velorin::parser
