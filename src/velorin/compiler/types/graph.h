// The typing constraints of one predicate: distinct edges between expression
// nodes (identified by their texts), recorded under both of their ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velorin/compiler/types/edge.h"

namespace velorin::compiler::type_inference {

class TypesGraph {
 public:
  // Adds the edge unless an edge with the same key is present.
  void connect(Edge edge);

  // Every distinct edge once, walking the nodes, then each node's neighbours,
  // then the edges between the two. Nodes and neighbours are walked in the
  // order they were first connected, so the result (and with it which type
  // error inference meets first) follows the program and never varies.
  std::vector<Edge> to_edges_vec() const;
  // The same edges in the same order, moved out; the graph is left empty,
  // ready to collect the next rule's edges without allocating anew.
  std::vector<Edge> take_edges();

  size_t edge_count() const { return edges_.size(); }
  // For inspection: the texts of the nodes adjacent to the node `text`, in
  // walking order (empty for an unknown node). A linear search.
  std::vector<std::string> neighbours(std::string_view text) const;

 private:
  struct Node {
    Expression expression;  // the first copy connected
    // (neighbour, edge index) per edge end at this node, in connection order;
    // walks group them by neighbour in order of first appearance.
    std::vector<std::pair<uint32_t, uint32_t>> links;
  };

  std::vector<uint32_t> walk_order() const;
  uint32_t node_id(const Expression& expression);

  std::unordered_set<EdgeKey, EdgeKeyHash> keys_;
  std::vector<Edge> edges_;
  std::vector<Node> nodes_;
  // Keys point into the nodes' own expressions.
  std::unordered_map<ExpressionId, uint32_t, ExpressionIdHash> node_ids_;
};

}  // namespace velorin::compiler::type_inference
