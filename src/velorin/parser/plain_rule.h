// A direct reading of the commonest statements: facts, annotations and rules
// whose fields hold names, numbers, plain strings, calls, records and
// operators between those (aggregating in the head), and whose bodies are
// calls, negated calls and comparisons. Such a statement is read in one pass,
// to exactly the tree that parse_rule builds for it with its rounds of
// splitting and trials; any other statement is declined and parsed in full.
#pragma once

#include <optional>

#include "velorin/parser/json.h"
#include "velorin/parser/rewrite.h"
#include "velorin/parser/span.h"

namespace velorin::parser {

// The rule of a plain statement, as parse_rule and then dnf_rewrite_rule
// would leave it (its body always a conjunction), or nullopt when the
// statement is not plain. `statement` is stripped and is no import. A plain
// rule is far within the bounds that the weighing for the normal form and the
// nesting of combines enforce. `facts`, when given, receives rule_facts of
// the rule, known from the reading without looking at the tree again.
std::optional<Json> parse_plain_rule(const SpanString& statement, RuleFacts* facts = nullptr);

// With this off (tests only), every statement is parsed in full, which
// defines the trees the direct reading must reproduce.
bool& plain_rules_enabled();

}  // namespace velorin::parser
