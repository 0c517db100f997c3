// The predicate dependency graph and Tarjan's strongly connected components.
#include "velorin/verifier/dependency_graph.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace velorin::verifier {

std::vector<DepEdge> extract_deps(const Json& rule) {
  std::vector<DepEdge> out;
  const Json* body = rule.get("body");
  if (body == nullptr) return out;
  const std::string_view from = head_predicate(rule);

  // Depth-first in body order: items are pushed in reverse so they come off
  // the stack in order.
  struct Item {
    const Json* node;
    bool conjunct;  // a conjunct, else a proposition whose conjuncts are walked
    bool negated;
  };
  std::vector<Item> stack{{body, false, false}};
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (!item.conjunct) {
      if (const JsonArray* list = conjuncts_of(item.node)) {
        for (auto c = list->rbegin(); c != list->rend(); ++c) stack.push_back({&*c, true, item.negated});
      }
      continue;
    }
    const Json& c = *item.node;
    if (const Json* predicate = c.get("predicate")) {
      std::string_view to = predicate->at("predicate_name").as_str();
      if (item.negated || to != "IsNull") {
        // Inside a negation every predicate counts as negated, and a nested
        // negation is not entered.
        out.push_back({from, to, item.negated});
        continue;
      }
      std::vector<const Json*> negated_bodies;
      for_each_argument(*predicate, [&negated_bodies](const Json& e) {
        if (const Json* combine = e.get("combine")) {
          if (const Json* combine_body = combine->get("body")) negated_bodies.push_back(combine_body);
        }
      });
      for (auto b = negated_bodies.rbegin(); b != negated_bodies.rend(); ++b) stack.push_back({*b, false, true});
    } else if (const Json* d = c.get("disjunction")) {
      if (const JsonArray* disjuncts = array_or_null(d->get("disjunct"))) {
        for (auto p = disjuncts->rbegin(); p != disjuncts->rend(); ++p) stack.push_back({&*p, false, item.negated});
      }
    }
  }
  return out;
}

DepGraph::DepGraph(const std::vector<DepEdge>& edges) {
  names_.reserve(edges.size() * 2);
  for (const DepEdge& e : edges) {
    names_.push_back(e.from);
    names_.push_back(e.to);
  }
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  names_.shrink_to_fit();

  std::vector<std::pair<NodeId, Edge>> resolved;
  resolved.reserve(edges.size());
  offsets_.assign(names_.size() + 1, 0);
  for (const DepEdge& e : edges) {
    NodeId from = *find(e.from);
    resolved.push_back({from, Edge{*find(e.to), e.negated}});
    ++offsets_[from + 1];
  }
  for (size_t i = 1; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
  targets_.resize(resolved.size());
  std::vector<uint32_t> cursor(offsets_.begin(), offsets_.end() - 1);
  for (const auto& [from, edge] : resolved) targets_[cursor[from]++] = edge;
}

std::optional<DepGraph::NodeId> DepGraph::find(std::string_view name) const {
  auto it = std::lower_bound(names_.begin(), names_.end(), name);
  if (it == names_.end() || *it != name) return std::nullopt;
  return static_cast<NodeId>(it - names_.begin());
}

bool DepGraph::has_self_edge(NodeId node) const {
  auto [begin, end] = edges(node);
  return std::any_of(begin, end, [node](const Edge& e) { return e.to == node; });
}

Components tarjan(const DepGraph& graph) {
  using NodeId = DepGraph::NodeId;
  constexpr uint32_t kUnvisited = std::numeric_limits<uint32_t>::max();
  const size_t n = graph.size();
  std::vector<uint32_t> index(n, kUnvisited), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<NodeId> stack;
  uint32_t next_index = 0;
  Components result;
  result.of_node.assign(n, 0);

  // One frame per node under visit: the node and how many of its edges have
  // been followed.
  struct Frame {
    NodeId node;
    uint32_t next_edge;
  };
  std::vector<Frame> frames;
  auto enter = [&](NodeId v) {
    index[v] = low[v] = next_index++;
    stack.push_back(v);
    on_stack[v] = true;
    frames.push_back({v, 0});
  };

  for (NodeId root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    enter(root);
    while (!frames.empty()) {
      const NodeId v = frames.back().node;
      auto [begin, end] = graph.edges(v);
      const uint32_t i = frames.back().next_edge;
      if (begin + i != end) {
        ++frames.back().next_edge;
        const NodeId w = begin[i].to;
        if (index[w] == kUnvisited) {
          enter(w);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        std::vector<NodeId> component;
        NodeId w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          result.of_node[w] = static_cast<uint32_t>(result.list.size());
          component.push_back(w);
        } while (w != v);
        result.recursive.push_back(is_recursive(graph, component));
        result.list.push_back(std::move(component));
      }
      frames.pop_back();
      if (!frames.empty()) {
        const NodeId parent = frames.back().node;
        low[parent] = std::min(low[parent], low[v]);
      }
    }
  }
  return result;
}

bool is_recursive(const DepGraph& graph, const std::vector<DepGraph::NodeId>& component) {
  return component.size() >= 2 || (component.size() == 1 && graph.has_self_edge(component.front()));
}

DependencyAnalysis analyse_dependencies(const RuleList& rules) {
  std::vector<DepEdge> edges;
  for (const Json* rule : rules) {
    std::vector<DepEdge> deps = extract_deps(*rule);
    edges.insert(edges.end(), deps.begin(), deps.end());
  }
  DepGraph graph(edges);
  Components components = tarjan(graph);
  return {std::move(edges), std::move(graph), std::move(components)};
}

}  // namespace velorin::verifier
