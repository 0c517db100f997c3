// The predicate dependency graph that the recursion and stratification checks
// share, and its strongly connected components (Tarjan's algorithm).
//
//   A(x:) :- B(x:);  B(x:) :- C(x:), ~A(x:);
//   edges A->B, B->C, B->A (negated); components [C], [A, B] (pop order)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "velorin/parser/json.h"
#include "velorin/verifier/tree.h"

namespace velorin::verifier {

// One use of a predicate in the body of a rule of `from`; the names point
// into the syntax tree.
struct DepEdge {
  std::string_view from;
  std::string_view to;
  bool negated;
  friend bool operator==(const DepEdge&, const DepEdge&) = default;
};

// The uses in a rule's body, in body order: predicate conjuncts, also inside
// disjunctions, and every predicate conjunct directly inside a negation
// (negated). Unifications and inclusions add none.
std::vector<DepEdge> extract_deps(const Json& rule);

// Nodes are every name an edge mentions, numbered in ascending byte order so
// that every walk over the graph is deterministic; each node keeps its
// outgoing edges in the order they were extracted.
class DepGraph {
 public:
  using NodeId = uint32_t;
  struct Edge {
    NodeId to;
    bool negated;
  };

  explicit DepGraph(const std::vector<DepEdge>& edges);

  size_t size() const { return names_.size(); }
  std::string_view name(NodeId node) const { return names_[node]; }
  std::optional<NodeId> find(std::string_view name) const;
  // The outgoing edges of a node, in extraction order.
  std::pair<const Edge*, const Edge*> edges(NodeId node) const {
    return {targets_.data() + offsets_[node], targets_.data() + offsets_[node + 1]};
  }
  bool has_self_edge(NodeId node) const;

 private:
  std::vector<std::string_view> names_;
  std::vector<uint32_t> offsets_;  // edges of node i are targets_[offsets_[i] .. offsets_[i + 1])
  std::vector<Edge> targets_;
};

struct Components {
  // In the order Tarjan's algorithm completes them; members in pop order.
  std::vector<std::vector<DepGraph::NodeId>> list;
  // Index into `list` of each node's component.
  std::vector<uint32_t> of_node;
  // Per component: two or more members, or one member that uses itself.
  std::vector<bool> recursive;

  bool is_recursive_node(DepGraph::NodeId node) const { return recursive[of_node[node]]; }
};

// Tarjan's algorithm, with an explicit stack so that a dependency chain of any
// length cannot exhaust the call stack. Roots are taken in node order.
Components tarjan(const DepGraph& graph);

// Two or more members, or one member that uses itself.
bool is_recursive(const DepGraph& graph, const std::vector<DepGraph::NodeId>& component);

// Everything the recursion checks need, computed once for a rule list.
struct DependencyAnalysis {
  std::vector<DepEdge> edges;  // all rules' edges, in rule order
  DepGraph graph;
  Components components;
};

DependencyAnalysis analyse_dependencies(const RuleList& rules);

}  // namespace velorin::verifier
