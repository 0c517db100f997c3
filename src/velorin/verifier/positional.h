// The positional-argument check: user predicates are defined and called with
// named arguments; positional ones are allowed only for function-style
// definitions, calls of such functions and built-in functions.
//
//   P(x, y) :- Q(x:, y:);   reported for P
//   F(x) = x + 1;           fine: a function
#pragma once

#include <set>
#include <string>
#include <vector>

#include "velorin/parser/json.h"
#include "velorin/verifier/tree.h"

namespace velorin::verifier {

using NameSet = std::set<std::string, std::less<>>;

// Every name any engine's expression translator knows as a function; built
// once per process.
const NameSet& builtin_predicate_names();

// True when some entry of the record has a field that is not a name.
bool record_has_positional(const Json& record);
// True when some entry of the record is the value of a function ("bralix_value").
bool record_defines_value(const Json& record);

// Appends, in depth-first order over the whole body subtree (object keys in
// ascending order), the name of every predicate conjunct with a positional
// argument that is neither a built-in nor one of `functions`.
void collect_body_positional(const Json& node, const NameSet& functions, std::vector<std::string>& found);

// Offending predicate names, each once, in the order first found.
std::vector<std::string> check_positional(const RuleList& rules);

}  // namespace velorin::verifier
