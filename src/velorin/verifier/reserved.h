// The reserved-name check: a program may not redefine a predicate that an
// engine library program defines (`ArgMax`, `Today`, ...).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "velorin/verifier/tree.h"

namespace velorin::verifier {

// "Today", "Now" and the head of every rule of every engine's library
// program; built once per process.
const std::set<std::string, std::less<>>& reserved_predicate_names();

// Reserved names the rules define, each once, in first-definition order.
std::vector<std::string> check_reserved(const RuleList& rules);

}  // namespace velorin::verifier
