// Types graph storage: per node, the (neighbour, edge) pairs in connection
// order, over one list of distinct edges.
#include "velorin/compiler/types/graph.h"

#include <cstdint>
#include <utility>

namespace velorin::compiler::type_inference {

uint32_t TypesGraph::node_id(const Expression& expression) {
  auto it = node_ids_.find(expression.id());
  if (it != node_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(Node{expression, {}});
  node_ids_.emplace(nodes_.back().expression.id(), id);
  return id;
}

void TypesGraph::connect(Edge edge) {
  // The key's identities stay valid: moving the edge moves only the handles
  // of its expressions, not the nodes they share.
  if (!keys_.insert(edge.key()).second) return;
  const uint32_t left = node_id(edge.left);
  const uint32_t right = node_id(edge.right);
  const auto index = static_cast<uint32_t>(edges_.size());
  edges_.push_back(std::move(edge));
  nodes_[left].links.emplace_back(right, index);
  nodes_[right].links.emplace_back(left, index);
}

// Indices of the distinct edges in walking order: node by node, each node's
// neighbours in order of first appearance, the edges to one neighbour in
// connection order.
std::vector<uint32_t> TypesGraph::walk_order() const {
  std::vector<uint32_t> order;
  order.reserve(edges_.size());
  std::vector<bool> returned(edges_.size(), false);
  constexpr uint32_t kUnseen = UINT32_MAX;
  std::vector<uint32_t> group_of(nodes_.size(), kUnseen);
  std::vector<uint32_t> neighbours, counts, grouped;
  for (const Node& node : nodes_) {
    neighbours.clear();
    counts.clear();
    for (const auto& [neighbour, index] : node.links) {
      if (group_of[neighbour] == kUnseen) {
        group_of[neighbour] = static_cast<uint32_t>(neighbours.size());
        neighbours.push_back(neighbour);
        counts.push_back(0);
      }
      ++counts[group_of[neighbour]];
    }
    // Stable bucketing by group: offsets, then each link into its place.
    uint32_t total = 0;
    for (uint32_t& count : counts) total += std::exchange(count, total);
    grouped.assign(node.links.size(), 0);
    for (const auto& [neighbour, index] : node.links) grouped[counts[group_of[neighbour]]++] = index;
    for (uint32_t index : grouped) {
      if (returned[index]) continue;
      returned[index] = true;
      order.push_back(index);
    }
    for (uint32_t neighbour : neighbours) group_of[neighbour] = kUnseen;
  }
  return order;
}

std::vector<Edge> TypesGraph::to_edges_vec() const {
  std::vector<Edge> result;
  result.reserve(edges_.size());
  for (uint32_t index : walk_order()) result.push_back(edges_[index]);
  return result;
}

std::vector<Edge> TypesGraph::take_edges() {
  std::vector<Edge> result;
  result.reserve(edges_.size());
  for (uint32_t index : walk_order()) result.push_back(std::move(edges_[index]));
  // The keys point into the nodes' expressions: drop them before the nodes.
  keys_.clear();
  node_ids_.clear();
  nodes_.clear();
  edges_.clear();
  return result;
}

std::vector<std::string> TypesGraph::neighbours(std::string_view text) const {
  std::vector<std::string> result;
  for (const Node& node : nodes_) {
    if (node.expression.text() != text) continue;
    std::vector<bool> seen(nodes_.size(), false);
    for (const auto& [neighbour, index] : node.links) {
      if (seen[neighbour]) continue;
      seen[neighbour] = true;
      result.push_back(nodes_[neighbour].expression.text());
    }
    break;
  }
  return result;
}

}  // namespace velorin::compiler::type_inference
