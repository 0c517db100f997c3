// Types graph storage: a two-level adjacency (node, neighbour, edges) kept in
// insertion order, over one list of distinct edges.
#include "velorin/compiler/types/graph.h"

namespace velorin::compiler::type_inference {

uint32_t TypesGraph::node_id(const Expression& expression) {
  auto it = node_ids_.find(expression.id());
  if (it != node_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(nodes_.size());
  nodes_.push_back(Node{expression, {}});
  node_ids_.emplace(nodes_.back().expression.id(), id);
  return id;
}

void TypesGraph::link(uint32_t from, uint32_t to, uint32_t edge) {
  const uint64_t slot_key = (static_cast<uint64_t>(from) << 32) | to;
  std::vector<Adjacent>& adjacent = nodes_[from].adjacent;
  auto [it, inserted] = slots_.try_emplace(slot_key, static_cast<uint32_t>(adjacent.size()));
  if (inserted) adjacent.push_back(Adjacent{to, {}});
  adjacent[it->second].edges.push_back(edge);
}

void TypesGraph::connect(Edge edge) {
  // The key's identities stay valid: moving the edge moves only the handles
  // of its expressions, not the nodes they share.
  if (!keys_.insert(edge.key()).second) return;
  const uint32_t left = node_id(edge.left);
  const uint32_t right = node_id(edge.right);
  const auto index = static_cast<uint32_t>(edges_.size());
  edges_.push_back(std::move(edge));
  link(left, right, index);
  link(right, left, index);
}

// Indices of the distinct edges in walking order.
std::vector<uint32_t> TypesGraph::walk_order() const {
  std::vector<uint32_t> order;
  order.reserve(edges_.size());
  std::vector<bool> returned(edges_.size(), false);
  for (const Node& node : nodes_) {
    for (const Adjacent& adjacent : node.adjacent) {
      for (uint32_t index : adjacent.edges) {
        if (returned[index]) continue;
        returned[index] = true;
        order.push_back(index);
      }
    }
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
  slots_.clear();
  nodes_.clear();
  edges_.clear();
  return result;
}

std::vector<std::string> TypesGraph::neighbours(std::string_view text) const {
  std::vector<std::string> result;
  for (const Node& node : nodes_) {
    if (node.expression.text() != text) continue;
    for (const Adjacent& adjacent : node.adjacent) result.push_back(nodes_[adjacent.neighbour].expression.text());
    break;
  }
  return result;
}

}  // namespace velorin::compiler::type_inference
