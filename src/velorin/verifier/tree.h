// Read access to the syntax-tree shapes that every check walks (rules, heads,
// propositions, records), so each check reads the tree the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velorin/parser/json.h"

namespace velorin::verifier {

// The rules a check looks at, by reference into the program tree.
using RuleList = std::vector<const Json*>;

// The head "predicate_name" of a rule; a rule without a head or with a
// non-text name is a broken tree (InternalError).
std::string_view head_predicate(const Json& rule);

// Annotation rules (`@Engine(...)`, `@Recursive(...)`) are not predicates.
inline bool is_annotation_name(std::string_view name) { return !name.empty() && name.front() == '@'; }

// The rule as the safety messages quote it: its "full_text", or "<unknown>".
std::string rule_text(const Json& rule);

// `node`'s child under `key`, or null when `node` is null or lacks the key.
// A present node that is not an object is a broken tree.
const Json* child(const Json* node, std::string_view key);

// The conjunct list of a proposition ("conjunction"/"conjunct"), or null.
const JsonArray* conjuncts_of(const Json* proposition);

// The entries of a record node ("field_value"), or null.
const JsonArray* record_entries(const Json* record);

// The argument expression of a record entry ("value"/"expression"), or null
// (an aggregated head field has none).
const Json* entry_expression(const Json& entry);

// A variable's name as text; positional names (integers) in decimal.
std::string var_name_text(const Json& variable);

// Array elements of `node` when it is a present array, otherwise nothing.
const JsonArray* array_or_null(const Json* node);

// The argument expression of each entry of a call's record, in order.
template <typename F>
void for_each_argument(const Json& call, F&& f) {
  if (const JsonArray* entries = record_entries(child(&call, "record"))) {
    for (const Json& entry : *entries) {
      if (const Json* e = entry_expression(entry)) f(*e);
    }
  }
}

}  // namespace velorin::verifier
