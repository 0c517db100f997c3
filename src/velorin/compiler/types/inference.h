// Type inference: narrows the types of the expressions of the types graphs
// along their edges until nothing changes, then answers the column types of
// each predicate. run_typechecker is the entry point of program construction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "velorin/compiler/types/flat_graphs.h"
#include "velorin/compiler/types/graph.h"
#include "velorin/parser/json.h"

namespace velorin::compiler::type_inference {

// Narrowing stops after this many passes even if types still change; the
// types reached by then stand.
inline constexpr int kMaxInferencePasses = 1000;

// Column name -> type, of one predicate.
using ColumnTypes = std::map<std::string, Type, std::less<>>;
// Predicate name -> its column types.
using PredicateTypes = std::map<std::string, ColumnTypes, std::less<>>;

// What inference of a fixed rule set (an engine library) contributes to the
// answer of any program run together with it, worked out once.
struct GraphMentions {
  // A column's last mention in graph-name order: the type inference left
  // there, and the graph (head predicate) of that mention.
  struct LastMention {
    Type type;
    std::string graph;
  };
  // Predicate -> column -> last mention, over every column node of the edges.
  std::map<std::string, std::map<std::string, LastMention, std::less<>>, std::less<>> columns;
  // The answer for the fixed rules' own head predicates (annotations aside).
  PredicateTypes own;
  // Hashes a name given as any kind of text, for lookups without a copy.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  // Every head predicate of the fixed rules; only asked whether it holds a
  // name, once per rule of every program.
  std::unordered_set<std::string, NameHash, std::equal_to<>> heads;
};

class TypeInference {
 public:
  // Flattens the graphs (in name order) into one list of edges, each owning
  // its own copies of its two expressions: types never travel between edges.
  explicit TypeInference(std::map<std::string, TypesGraph> graphs);

  // Nothing on success, else the first mismatch met (in pass order, then
  // edge order).
  std::optional<TypeInferenceError> infer();

  // Column name -> type of every column of `name` that some edge mentions;
  // when several copies of one column differ, the last in edge order wins.
  ColumnTypes get_predicate_types(std::string_view name) const;

  const std::vector<std::pair<std::string, Edge>>& edges() const { return edges_; }
  const std::map<std::string, TypesGraph>& graphs() const { return graphs_; }
  // Passes run by the last infer().
  int passes() const { return passes_; }

 private:
  std::map<std::string, TypesGraph> graphs_;
  std::vector<std::pair<std::string, Edge>> edges_;
  // Predicate name -> (edge index, is right end) of every column node of that
  // predicate, in edge order, so a query does not scan all edges.
  std::unordered_map<std::string, std::vector<std::pair<uint32_t, bool>>> columns_;
  int passes_ = 0;
};

// Builds the graphs of the rules (annotation rules included), infers, and
// returns the column types of every predicate that heads one of the rules,
// except annotations ("@...") and predicates whose columns no edge mentions.
// Throws CompileError("Type inference error: " + mismatch text), rule text
// empty.
PredicateTypes run_typechecker(const std::vector<const Json*>& rules);
// The same, told which rules are renamed copies of earlier ones (see
// FlatGraphs::Copy); the answers and errors do not depend on it.
PredicateTypes run_typechecker(const std::vector<const Json*>& rules, const std::vector<FlatGraphs::Copy>* copies);
// Over the program's named rules (head name, rule), in program order.
PredicateTypes run_typechecker(const std::vector<std::pair<std::string, Json>>& named_rules);
PredicateTypes run_typechecker(const JsonArray& rules);

// What a fixed set of rules (an engine library) contributes to any program's
// inference, computed once: nothing when those rules fail inference alone.
std::optional<GraphMentions> fixed_rules_mentions(const std::vector<const Json*>& rules);
// run_typechecker over `rules` followed by `fixed`, given fixed_rules_mentions
// of `fixed`. Edges narrow independently, so when no rule of `rules` shares a
// head predicate with `fixed` (their graphs are then disjoint) only `rules`
// need inferring; otherwise, or without mentions, everything is inferred.
// Same answers and errors as run_typechecker of the concatenation. `copies`
// as above, over `rules`.
PredicateTypes run_typechecker(const std::vector<const Json*>& rules, const std::vector<const Json*>& fixed,
                               const GraphMentions* fixed_mentions,
                               const std::vector<FlatGraphs::Copy>* copies = nullptr);

// Predicate -> column types, as a layer over types that outlive it (a fixed
// rule set's own, kept once per process): a predicate of the layer stands
// for its whole entry, the others are looked up in `fixed`. Saves copying and
// freeing the fixed types for every program. The layer's entries are kept as
// flat lists of columns and made into maps only when asked for: most
// compiles ask for none, and the rest for one or two.
class LayeredTypes {
 public:
  using Entry = PredicateTypes::value_type;

  LayeredTypes() = default;
  explicit LayeredTypes(const PredicateTypes* fixed) : fixed_(fixed) {}

  // The predicate's entry, or end(). Not to be called from two threads at once.
  const Entry* find(std::string_view predicate) const;
  const Entry* end() const { return nullptr; }
  // Both layers as one map.
  PredicateTypes merged() &&;

  // For the type checker: a new entry of the layer (each predicate at most
  // once), empty or, with `from_fixed`, a copy of the predicate's entry in
  // `fixed` when that holds one; then its columns, assigned in the order given.
  uint32_t add_entry(std::string_view predicate, bool from_fixed);
  void add_column(uint32_t entry, std::string_view field, const Type& type);

 private:
  static constexpr uint32_t kNoColumn = UINT32_MAX;
  struct Pending {
    uint32_t name = 0;  // offset in names_
    uint32_t size = 0;
    bool from_fixed = false;
    uint32_t first = kNoColumn;  // columns_, linked in order
    uint32_t last = kNoColumn;
    mutable const Entry* made = nullptr;
  };
  struct Column {
    uint32_t name = 0;
    uint32_t size = 0;
    uint32_t next = kNoColumn;
    Type type;
  };

  std::string_view name(uint32_t at, uint32_t size) const { return std::string_view(names_).substr(at, size); }
  ColumnTypes columns_of(const Pending& entry) const;

  const PredicateTypes* fixed_ = nullptr;
  std::string names_;
  std::vector<Pending> entries_;
  std::vector<Column> columns_;
  mutable PredicateTypes made_;
};

// run_typechecker with the fixed rules, answering in layers.
LayeredTypes run_layered_typechecker(const std::vector<const Json*>& rules, const std::vector<const Json*>& fixed,
                                     const GraphMentions* fixed_mentions,
                                     const std::vector<FlatGraphs::Copy>* copies = nullptr);

}  // namespace velorin::compiler::type_inference
