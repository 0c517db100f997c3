// The stratification check: no recursive cycle may pass through a negation.
//
//   P(x:) :- Q(x:), ~P(x:);   cycle [P]
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velorin/verifier/dependency_graph.h"
#include "velorin/verifier/tree.h"

namespace velorin::verifier {

// The names of the first recursive component (in Tarjan's completion order)
// that holds a negated use between two of its members, in pop order; none
// when every recursion is positive.
std::optional<std::vector<std::string>> check_stratification(const DependencyAnalysis& analysis);
std::optional<std::vector<std::string>> check_stratification(const RuleList& rules);

}  // namespace velorin::verifier
