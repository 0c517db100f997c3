// The stratification check.
#include "velorin/verifier/stratification.h"

#include <limits>

namespace velorin::verifier {

std::optional<std::vector<std::string>> check_stratification(const DependencyAnalysis& analysis) {
  if (analysis.edges.empty()) return std::nullopt;
  const DepGraph& graph = analysis.graph;
  const Components& components = analysis.components;

  // One pass over the negated edges finds the earliest offending component,
  // instead of scanning every edge once per component.
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  uint32_t first = kNone;
  for (DepGraph::NodeId v = 0; v < graph.size(); ++v) {
    auto [begin, end] = graph.edges(v);
    for (const DepGraph::Edge* e = begin; e != end; ++e) {
      if (!e->negated) continue;
      uint32_t c = components.of_node[v];
      if (c != components.of_node[e->to] || c >= first) continue;
      if (components.recursive[c]) first = c;
    }
  }
  if (first == kNone) return std::nullopt;
  std::vector<std::string> cycle;
  for (DepGraph::NodeId member : components.list[first]) cycle.emplace_back(graph.name(member));
  return cycle;
}

std::optional<std::vector<std::string>> check_stratification(const RuleList& rules) {
  return check_stratification(analyse_dependencies(rules));
}

}  // namespace velorin::verifier
