// Propositions: rule bodies, combine bodies and the sides of implications.
// Negation and implication become "IsNull" of a "Min" combine, so later
// passes only meet calls, equations and combines.
#include "velorin/parser/expression.h"
#include "velorin/parser/nesting.h"
#include "velorin/parser/nodes.h"
#include "velorin/parser/walk_index.h"

namespace velorin::parser {

using nodes::object;

namespace {

// Each stripped piece goes back through the full list of trials, so a piece may itself be a
// disjunction, an implication or a negation.
JsonArray parse_each(const std::vector<SpanString>& pieces) {
  JsonArray items;
  items.reserve(pieces.size());
  for (const SpanString& piece : pieces) items.push_back(parse_proposition(fast::strip(piece)));
  return items;
}

using nodes::conjunction_of;

// «A <=> B» (function mode only): both implications.
std::optional<Json> parse_equivalence(const SpanString& span) {
  // Without exactly two sides this is no equivalence, and the span is left to the later trials.
  std::vector<SpanString> sides = fast::split_raw_if_cut(span, "<=>");
  if (sides.size() != 2) return std::nullopt;
  for (SpanString& side : sides) side = fast::strip(side);
  Json a = parse_proposition(sides[0]);
  Json b = parse_proposition(sides[1]);
  JsonArray both;
  both.reserve(2);
  // Both sides are needed twice, so the first implication takes copies and only the second may
  // consume them. The last argument names the text of whichever side is implied.
  both.push_back(propositional_implication(span, a, b, sides[1]));
  both.push_back(propositional_implication(span, std::move(b), std::move(a), sides[0]));
  return conjunction_of(std::move(both));
}

// The trials of parse_proposition, kept out of line and called through one
// table for the same reason as the expression trials.
using Trial = bool (*)(const SpanString& span, Json& out);

// False means only that the form does not apply and the next trial should look. Malformed input is
// reported by an exception, which ends the trials.
bool claim(std::optional<Json> result, Json& out) {
  if (!result) return false;
  out = std::move(*result);
  return true;
}
bool claim_predicate(std::optional<Json> call, Json& out) {
  if (!call) return false;
  out = nodes::predicate_of(std::move(*call));
  return true;
}

// «A, B | C» is cut here into «A, B» and «C»; the comma is met only when the first piece is parsed
// in turn.
[[gnu::noinline]] bool trial_disjunction(const SpanString& span, Json& out) {
  std::vector<SpanString> pieces = fast::split_raw_if_cut(span, "|");
  if (pieces.empty()) return false;
  out = nodes::disjunction_of(parse_each(pieces));
  return true;
}
// Since commas are cut before arrows, «A, B => C» reads as A together with «B => C».
[[gnu::noinline]] bool trial_conjunction(const SpanString& span, Json& out) {
  std::vector<SpanString> pieces = fast::split_raw_if_cut(span, ",");
  if (pieces.empty()) return false;
  out = conjunction_of(parse_each(pieces));
  return true;
}
// Must run before the implication trial, because "<=>" contains "=>".
[[gnu::noinline]] bool trial_equivalence(const SpanString& span, Json& out) {
  return fun_mode() && claim(parse_equivalence(span), out);
}
[[gnu::noinline]] bool trial_implication(const SpanString& span, Json& out) {
  return claim(parse_propositional_implication(span), out);
}
// Never claims the span: it either throws or lets the next trial run. The parsed implication
// serves only as a test and is dropped.
[[gnu::noinline]] bool trial_if_then_else(const SpanString& span, Json&) {
  if (may_be_if_then_else(span.view()) && parse_implication(span))
    throw ParsingException("If-then-else clause is only supported as an expression, not as a proposition.", span);
  return false;
}
[[gnu::noinline]] bool trial_call(const SpanString& span, Json& out) {
  return claim_predicate(parse_call(span, /*aggregation_allowed=*/false), out);
}
// Takes the first cut when a span holds both one of these operators and "==" or " in "; the
// remaining infix operators wait for the later infix trial.
[[gnu::noinline]] bool trial_logical(const SpanString& span, Json& out) {
  return claim_predicate(parse_infix(span, kLogicalOperators, EMPTY_DISALLOW), out);
}
[[gnu::noinline]] bool trial_unification(const SpanString& span, Json& out) {
  return claim(parse_unification(span), out);
}
[[gnu::noinline]] bool trial_inclusion(const SpanString& span, Json& out) { return claim(parse_inclusion(span), out); }
[[gnu::noinline]] bool trial_concise_combine(const SpanString& span, Json& out) {
  return claim(parse_concise_combine(span), out);
}
[[gnu::noinline]] bool trial_infix(const SpanString& span, Json& out) {
  return claim_predicate(parse_infix(span, std::nullopt, EMPTY_DISALLOW), out);
}
// Comes last, so a negation covers only what the earlier cuts leave together: in «~A, B» just A is
// negated.
[[gnu::noinline]] bool trial_negation(const SpanString& span, Json& out) { return claim(parse_negation(span), out); }

// The order is the design: "|" binds loosest, then ",", then implications;
// comparisons come after equations, membership and combines.
constexpr Trial kTrials[] = {
    trial_disjunction, trial_conjunction, trial_equivalence, trial_implication,     trial_if_then_else, trial_call,
    trial_logical,     trial_unification, trial_inclusion,   trial_concise_combine, trial_infix,        trial_negation,
};

}  // namespace

// The first trial that claims the span decides its reading. The guard lives until the return, so
// it also spans the recursive calls made by the trials.
Json parse_proposition(const SpanString& span) {
  NestingGuard guard(span, /*counts=*/true);
  Json node;
  for (Trial trial : kTrials)
    if (trial(span, node)) return node;
  throw ParsingException("Could not parse proposition.", span);
}

// A chain such as «a == b == c» has three sides and is declined here, not read as two equations.
std::optional<Json> parse_unification(const SpanString& span) {
  std::vector<SpanString> sides = fast::split_raw_if_cut(span, "==");
  if (sides.size() != 2) return std::nullopt;
  Json left = parse_expression(fast::strip(sides[0]));
  return object("unification",
                object("left_hand_side", std::move(left), "right_hand_side", parse_expression(fast::strip(sides[1]))));
}

std::optional<Json> parse_inclusion(const SpanString& span) {
  std::vector<SpanString> sides = fast::split_raw_if_cut(span, " in ");
  if (sides.size() != 2) return std::nullopt;
  // The list is parsed ahead of the element, so an error in the list is the one reported when both
  // are malformed.
  Json list = parse_expression(fast::strip(sides[1]));
  return object("inclusion", object("element", parse_expression(fast::strip(sides[0])), "list", std::move(list)));
}

std::optional<Json> parse_negation(const SpanString& span) {
  std::vector<SpanString> pieces = fast::split_raw_if_cut(span, "~");
  if (pieces.empty()) return std::nullopt;
  // «~A» splits into an empty piece and «A». Text before the sign, or a second sign at the same
  // level, is an error and not a reason to try other forms.
  if (pieces.size() != 2 || !strip_spaces(pieces[0]).empty())
    throw ParsingException("Negation \"~\" is a unary operator.", span);
  // A plain split is used because an operand without a comma must still yield its one piece: «~A»
  // gets a conjunction of one conjunct.
  Json conjunction = conjunction_of(parse_each(fast::split_raw(fast::strip(pieces[1]), ",")));
  return negation_tree(span, std::move(conjunction));
}

// The same tree as in a proposition, with the IsNull call moved from under "predicate" to under
// "call", where expressions keep calls.
std::optional<Json> parse_negation_expression(const SpanString& span) {
  std::optional<Json> negation = parse_negation(span);
  if (!negation) return std::nullopt;
  return object("call", std::move(negation->at("predicate")));
}

std::optional<Json> parse_propositional_implication(const SpanString& span) {
  std::vector<SpanString> sides = fast::split_raw_if_cut(span, "=>");
  if (sides.size() != 2) return std::nullopt;
  const SpanString left_span = fast::strip(sides[0]), right_span = fast::strip(sides[1]);
  Json left = parse_proposition(left_span);
  Json right = parse_proposition(right_span);
  return propositional_implication(span, std::move(left), std::move(right), right_span);
}

Json negation_tree(const SpanString& span, Json conjunction) {
  // The node stores the text twice, as "expression_heritage" and as "full_text", hence the factor:
  // a span of 7 bytes is charged 14. negation_node charges nothing itself.
  charge_tree_text(2 * span.size(), span);
  return negation_node(span.view(), std::move(conjunction));
}

// The combine takes the minimum of 1 over the solutions of the conjunction: 1 if there are some,
// null if there are none, so IsNull holds exactly when the conjunction fails. `conjunction`
// becomes the body as it stands and must already be wrapped as one.
Json negation_node(std::string_view text, Json conjunction) {
  // Keys in their sorted order: each entry is appended where it belongs.
  Json aggregation = object("argument", nodes::number_literal("1"), "expression_heritage", text, "operator", "Min");
  Json field = object("field", "bralix_value", "value", object("aggregation", std::move(aggregation)));
  Json head = nodes::call_node("Combine", object("field_value", nodes::array_of(std::move(field))));
  Json combine =
      object("body", std::move(conjunction), "distinct_denoted", true, "full_text", text, "head", std::move(head));
  Json argument = nodes::positional_field(0, object("combine", std::move(combine)));
  return object("predicate", nodes::call_node("IsNull", object("field_value", nodes::array_of(std::move(argument)))));
}

// «A => B» is built as «~(A, ~(B))»: it fails only where A holds and B does not.
Json propositional_implication(const SpanString& span, Json left, Json right, const SpanString& right_span) {
  JsonArray conjuncts;
  // A left side that is already a conjunction gives up its conjuncts to the outer list, which
  // keeps the body flat: A and C implying B becomes «~(A, C, ~(B))».
  if (Json* c = left.is_object() ? left.get("conjunction") : nullptr) {
    conjuncts = std::move(c->at("conjunct").as_array_mut());
  } else {
    conjuncts.push_back(std::move(left));
  }
  // The combine body of a negation is always a conjunction.
  if (!right.has("conjunction")) {
    JsonArray single;
    single.push_back(std::move(right));
    right = conjunction_of(std::move(single));
  }
  // The inner negation carries the text of the right side alone, the outer one that of the whole
  // implication.
  conjuncts.push_back(negation_tree(right_span, std::move(right)));
  return negation_tree(span, conjunction_of(std::move(conjuncts)));
}

}  // namespace velorin::parser
