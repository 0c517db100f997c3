// Fixed-point narrowing over the flattened edges of the types graphs.
#include "velorin/compiler/types/inference.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/types/builder.h"
#include "velorin/compiler/types/flat_graphs.h"
#include "velorin/compiler/types/narrowing.h"
#include "velorin/compiler/types/tree_keys.h"

namespace velorin::compiler::type_inference {

namespace {

// An Expression edge as the narrowing rules see it.
class ExpressionEdgeView {
 public:
  explicit ExpressionEdgeView(Edge& edge) : edge_(edge) {}
  EdgeKind kind() const { return edge_.kind; }
  Bounds bounds() const { return edge_.bounds; }
  const Type& left_type() const { return edge_.left.type(); }
  const Type& right_type() const { return edge_.right.type(); }
  void set_left(Type type) { edge_.left.set_type(std::move(type)); }
  void set_right(Type type) { edge_.right.set_type(std::move(type)); }
  bool right_is_subscript() const { return edge_.right.kind() == Expression::Kind::SubscriptAddressing; }
  const std::string& right_field() const { return edge_.right.field(); }

 private:
  Edge& edge_;
};

}  // namespace

TypeInference::TypeInference(std::map<std::string, TypesGraph> graphs) : graphs_(std::move(graphs)) {
  for (const auto& [name, graph] : graphs_) {
    for (Edge& edge : graph.to_edges_vec()) edges_.emplace_back(name, std::move(edge));
  }
  for (uint32_t i = 0; i < edges_.size(); ++i) {
    const Edge& edge = edges_[i].second;
    for (bool right : {false, true}) {
      const Expression& end = right ? edge.right : edge.left;
      if (end.kind() == Expression::Kind::PredicateAddressing) columns_[end.predicate()].emplace_back(i, right);
    }
  }
}

std::optional<TypeInferenceError> TypeInference::infer() {
  return run_passes(edges_.size(), kMaxInferencePasses, passes_, [this](uint32_t index, auto& error) {
    ExpressionEdgeView view(edges_[index].second);
    return narrow(view, error);
  });
}

ColumnTypes TypeInference::get_predicate_types(std::string_view name) const {
  ColumnTypes types;
  auto it = columns_.find(std::string(name));
  if (it == columns_.end()) return types;
  for (const auto& [index, right] : it->second) {
    const Edge& edge = edges_[index].second;
    const Expression& column = right ? edge.right : edge.left;
    types.insert_or_assign(column.field(), column.type());
  }
  return types;
}

namespace {

constexpr uint32_t kNoMention = UINT32_MAX;

// The compact graphs of a rule set and, per edge, its own copies of the
// types of its two ends: what TypeInference holds, without Expressions.
class FlatInference {
 public:
  explicit FlatInference(const std::vector<const Json*>& rules,
                         const std::vector<FlatGraphs::Copy>* copies = nullptr)
      : graphs_(rules, copies) {
    const std::vector<FlatGraphs::Node>& nodes = graphs_.nodes();
    ends_.reserve(graphs_.edges().size());
    for (const FlatGraphs::FlatEdge& edge : graphs_.edges())
      ends_.push_back(Ends{nodes[edge.left].type, nodes[edge.right].type});
  }

  std::optional<TypeInferenceError> infer() {
    int passes = 0;
    return run_passes(ends_.size(), kMaxInferencePasses, passes, [this](uint32_t index, auto& error) {
      View view(*this, index);
      return narrow(view, error);
    });
  }

  const FlatGraphs& graphs() const { return graphs_; }

  // Calls visit(node, edge index, type) once per column node (predicate
  // addressing) with the copy of its last mention in edge order, in node order.
  template <class Visit>
  void last_mentions(Visit&& visit) const {
    const std::vector<FlatGraphs::Node>& nodes = graphs_.nodes();
    const std::vector<FlatGraphs::FlatEdge>& edges = graphs_.edges();
    std::vector<uint32_t> last(nodes.size(), kNoMention);
    for (uint32_t i = 0; i < edges.size(); ++i) {
      if (nodes[edges[i].left].kind == Expression::Kind::PredicateAddressing) last[edges[i].left] = 2 * i;
      if (nodes[edges[i].right].kind == Expression::Kind::PredicateAddressing) last[edges[i].right] = 2 * i + 1;
    }
    for (uint32_t id = 0; id < nodes.size(); ++id) {
      if (last[id] == kNoMention) continue;
      const Ends& ends = ends_[last[id] / 2];
      visit(nodes[id], last[id] / 2, (last[id] & 1) != 0 ? ends.right : ends.left);
    }
  }

 private:
  struct Ends {
    Type left;
    Type right;
  };

  class View {
   public:
    View(FlatInference& owner, uint32_t index)
        : graphs_(owner.graphs_), edge_(owner.graphs_.edges()[index]), ends_(owner.ends_[index]) {}
    EdgeKind kind() const { return edge_.kind; }
    Bounds bounds() const { return edge_.bounds; }
    const Type& left_type() const { return ends_.left; }
    const Type& right_type() const { return ends_.right; }
    void set_left(Type type) {
      if (!FlatGraphs::has_fixed_type(graphs_.nodes()[edge_.left].kind)) ends_.left = std::move(type);
    }
    void set_right(Type type) {
      if (!FlatGraphs::has_fixed_type(graphs_.nodes()[edge_.right].kind)) ends_.right = std::move(type);
    }
    bool right_is_subscript() const {
      return graphs_.nodes()[edge_.right].kind == Expression::Kind::SubscriptAddressing;
    }
    std::string_view right_field() const { return graphs_.symbol(graphs_.nodes()[edge_.right].b); }

   private:
    const FlatGraphs& graphs_;
    const FlatGraphs::FlatEdge& edge_;
    Ends& ends_;
  };

  FlatGraphs graphs_;
  std::vector<Ends> ends_;
};

FlatInference inferred(const std::vector<const Json*>& rules, const std::vector<FlatGraphs::Copy>* copies = nullptr) {
  FlatInference inference(rules, copies);
  if (std::optional<TypeInferenceError> error = inference.infer())
    throw CompileError("Type inference error: " + error->to_string());
  return inference;
}

// insert_or_assign without making the key when the column is there already.
void set_column(ColumnTypes& types, std::string_view field, const Type& type) {
  auto it = types.lower_bound(field);
  if (it != types.end() && it->first == field)
    it->second = type;
  else
    types.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(field), std::forward_as_tuple(type));
}

// The answer of an inference of rules alone: the columns of every head
// predicate but annotations, for predicates with any.
LayeredTypes answer_of(const FlatInference& inference) {
  const FlatGraphs& graphs = inference.graphs();
  constexpr uint32_t kNoEntry = UINT32_MAX;
  constexpr uint32_t kIgnored = UINT32_MAX - 1;
  // Per symbol: its entry once made, kNoEntry for a head without one yet.
  std::vector<uint32_t> entry_of(graphs.symbol_count(), kIgnored);
  for (uint32_t head : graphs.rule_heads())
    if (!graphs.symbol(head).starts_with('@')) entry_of[head] = kNoEntry;
  LayeredTypes answer;
  inference.last_mentions([&](const FlatGraphs::Node& column, uint32_t, const Type& type) {
    uint32_t& entry = entry_of[column.a];
    if (entry == kIgnored) return;
    if (entry == kNoEntry) entry = answer.add_entry(graphs.symbol(column.a), false);
    answer.add_column(entry, graphs.symbol(column.b), type);
  });
  return answer;
}

}  // namespace

uint32_t LayeredTypes::add_entry(std::string_view predicate, bool from_fixed) {
  Pending entry;
  entry.name = static_cast<uint32_t>(names_.size());
  entry.size = static_cast<uint32_t>(predicate.size());
  entry.from_fixed = from_fixed;
  names_.append(predicate);
  entries_.push_back(entry);
  return static_cast<uint32_t>(entries_.size() - 1);
}

void LayeredTypes::add_column(uint32_t entry, std::string_view field, const Type& type) {
  const auto at = static_cast<uint32_t>(columns_.size());
  const auto name = static_cast<uint32_t>(names_.size());
  columns_.push_back(Column{name, static_cast<uint32_t>(field.size()), kNoColumn, type});
  names_.append(field);
  Pending& pending = entries_[entry];
  (pending.last == kNoColumn ? pending.first : columns_[pending.last].next) = at;
  pending.last = at;
}

ColumnTypes LayeredTypes::columns_of(const Pending& entry) const {
  ColumnTypes columns;
  if (entry.from_fixed && fixed_ != nullptr)
    if (auto it = fixed_->find(name(entry.name, entry.size)); it != fixed_->end()) columns = it->second;
  for (uint32_t at = entry.first; at != kNoColumn; at = columns_[at].next)
    set_column(columns, name(columns_[at].name, columns_[at].size), columns_[at].type);
  return columns;
}

const LayeredTypes::Entry* LayeredTypes::find(std::string_view predicate) const {
  for (const Pending& entry : entries_) {
    if (name(entry.name, entry.size) != predicate) continue;
    if (entry.made == nullptr) entry.made = &*made_.emplace(predicate, columns_of(entry)).first;
    return entry.made;
  }
  if (fixed_ == nullptr) return nullptr;
  auto it = fixed_->find(predicate);
  return it != fixed_->end() ? &*it : nullptr;
}

PredicateTypes LayeredTypes::merged() && {
  PredicateTypes all = fixed_ != nullptr ? *fixed_ : PredicateTypes();
  for (const Pending& entry : entries_) {
    const std::string_view predicate = name(entry.name, entry.size);
    ColumnTypes columns = entry.made != nullptr ? std::move(made_.find(predicate)->second) : columns_of(entry);
    all.insert_or_assign(std::string(predicate), std::move(columns));
  }
  return all;
}

PredicateTypes run_typechecker(const std::vector<const Json*>& rules) { return run_typechecker(rules, nullptr); }

PredicateTypes run_typechecker(const std::vector<const Json*>& rules, const std::vector<FlatGraphs::Copy>* copies) {
  return answer_of(inferred(rules, copies)).merged();
}

std::optional<GraphMentions> fixed_rules_mentions(const std::vector<const Json*>& rules) {
  FlatInference inference(rules);
  if (inference.infer()) return std::nullopt;
  const FlatGraphs& graphs = inference.graphs();
  GraphMentions mentions;
  for (uint32_t head : graphs.rule_heads()) mentions.heads.emplace(graphs.symbol(head));
  inference.last_mentions([&](const FlatGraphs::Node& column, uint32_t edge, const Type& type) {
    auto& columns = mentions.columns[std::string(graphs.symbol(column.a))];
    const uint32_t graph = graphs.graph_names()[graphs.edges()[edge].graph];
    columns.insert_or_assign(std::string(graphs.symbol(column.b)),
                             GraphMentions::LastMention{type, std::string(graphs.symbol(graph))});
  });
  for (const auto& [predicate, columns] : mentions.columns) {
    if (predicate.starts_with('@') || !mentions.heads.count(predicate)) continue;
    ColumnTypes& types = mentions.own[predicate];
    for (const auto& [field, last] : columns) types.emplace_hint(types.end(), field, last.type);
  }
  return mentions;
}

PredicateTypes run_typechecker(const std::vector<const Json*>& rules, const std::vector<const Json*>& fixed,
                               const GraphMentions* fixed_mentions, const std::vector<FlatGraphs::Copy>* copies) {
  return run_layered_typechecker(rules, fixed, fixed_mentions, copies).merged();
}

LayeredTypes run_layered_typechecker(const std::vector<const Json*>& rules, const std::vector<const Json*>& fixed,
                                     const GraphMentions* fixed_mentions,
                                     const std::vector<FlatGraphs::Copy>* copies) {
  auto head = [](const Json* rule) { return required(*rule, "head", "predicate_name").as_str(); };
  bool shared = fixed_mentions == nullptr;
  for (const Json* rule : rules) shared = shared || fixed_mentions->heads.count(head(rule)) > 0;
  if (shared) {
    std::vector<const Json*> all(rules);
    all.insert(all.end(), fixed.begin(), fixed.end());
    return answer_of(inferred(all, copies));  // the rules keep their positions
  }

  // Edges narrow independently and no graph holds both rule sets, so the
  // fixed rules' mentions stand as inferred alone; per column, the last
  // mention in graph-name order wins, as in one run.
  const FlatInference inference = inferred(rules, copies);
  const FlatGraphs& graphs = inference.graphs();
  // The fixed rules' own types stay where they are; a predicate this
  // program's inference changes gets an entry of its own.
  LayeredTypes layered(&fixed_mentions->own);
  // The fixed rules' own types hold only their heads, which the program's
  // heads are not: only a fixed head the program mentions (kFixedHead) can
  // start from an entry there.
  enum : uint8_t { kUnknown, kQueried, kFixedHead, kIgnored };
  std::vector<uint8_t> queried(graphs.symbol_count(), kUnknown);
  constexpr uint32_t kNoEntry = UINT32_MAX;
  std::vector<uint32_t> entry_of(graphs.symbol_count(), kNoEntry);
  // The fixed rules' mentions of each queried predicate, looked up once per
  // symbol rather than once per column node; null when they mention none.
  using FixedColumns = std::map<std::string, GraphMentions::LastMention, std::less<>>;
  std::vector<const FixedColumns*> fixed_columns(graphs.symbol_count(), nullptr);
  auto fixed_of = [&](std::string_view predicate) -> const FixedColumns* {
    auto it = fixed_mentions->columns.find(predicate);
    return it != fixed_mentions->columns.end() ? &it->second : nullptr;
  };
  for (uint32_t name : graphs.rule_heads()) {
    const std::string_view predicate = graphs.symbol(name);
    if (predicate.starts_with('@')) {
      queried[name] = kIgnored;
      continue;
    }
    if (queried[name] == kQueried) continue;
    queried[name] = kQueried;
    const FixedColumns* fixed_columns_of = fixed_columns[name] = fixed_of(predicate);
    if (fixed_columns_of == nullptr) continue;
    const uint32_t entry = entry_of[name] = layered.add_entry(predicate, false);
    for (const auto& [field, last] : *fixed_columns_of) layered.add_column(entry, field, last.type);
  }
  inference.last_mentions([&](const FlatGraphs::Node& column, uint32_t edge, const Type& type) {
    uint8_t& state = queried[column.a];
    const std::string_view predicate = graphs.symbol(column.a);
    if (state == kUnknown) {
      state = !predicate.starts_with('@') && fixed_mentions->heads.count(predicate) ? kFixedHead : kIgnored;
      if (state == kFixedHead) fixed_columns[column.a] = fixed_of(predicate);
    }
    if (state != kQueried && state != kFixedHead) return;
    const std::string_view field = graphs.symbol(column.b);
    if (const FixedColumns* fixed = fixed_columns[column.a]) {
      auto last = fixed->find(field);
      const std::string_view graph = graphs.symbol(graphs.graph_names()[graphs.edges()[edge].graph]);
      if (last != fixed->end() && last->second.graph > graph) return;
    }
    uint32_t& entry = entry_of[column.a];
    if (entry == kNoEntry) entry = layered.add_entry(predicate, state == kFixedHead);
    layered.add_column(entry, field, type);
  });
  return layered;
}

PredicateTypes run_typechecker(const std::vector<std::pair<std::string, Json>>& named_rules) {
  std::vector<const Json*> rules;
  rules.reserve(named_rules.size());
  for (const auto& named : named_rules) rules.push_back(&named.second);
  return run_typechecker(rules);
}

PredicateTypes run_typechecker(const JsonArray& rules) {
  std::vector<const Json*> pointers;
  pointers.reserve(rules.size());
  for (const Json& rule : rules) pointers.push_back(&rule);
  return run_typechecker(pointers);
}

}  // namespace velorin::compiler::type_inference
