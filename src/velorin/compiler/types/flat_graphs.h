// The types graphs of a rule set in compact form, the way run_typechecker
// consumes them: interned names, one shared node per expression identity and
// a flat list of small edges. It yields the same edges in the same order as
// TypesGraphBuilder followed by TypeInference's flattening, without building
// an Expression or a hash set per node and edge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/compiler/types/edge.h"
#include "velorin/compiler/types/expression.h"
#include "velorin/compiler/types/types.h"
#include "velorin/parser/json.h"

namespace velorin::compiler::type_inference {

class FlatGraphs {
 public:
  // An expression identity. Two nodes are one exactly when their texts would
  // be equal; the initial type depends only on that text.
  struct Node {
    Expression::Kind kind;
    bool fresh = false;  // made for one if-then-else of one rule
    uint32_t a = 0;      // symbol of the predicate or variable name; a subscript's base node
    uint32_t b = 0;      // symbol of the field of an addressing
    uint32_t first = 0;  // children in children(): list elements, or (field symbol, node) per record entry
    uint32_t count = 0;
    size_t hash = 0;
    Type type;
  };
  struct FlatEdge {
    EdgeKind kind;
    uint32_t graph;  // index into graph_names()
    uint32_t left;
    uint32_t right;
    Bounds bounds;
  };

  // A rule that is an earlier rule with predicate names renamed: every text
  // under a "predicate_name" key that `renames` holds (and that is not empty)
  // renamed, then the head named anew.
  struct Copy {
    static constexpr uint32_t kNoSource = UINT32_MAX;
    uint32_t source = kNoSource;  // position among the rules, before the copy's
    const std::map<std::string, std::string, std::less<>>* renames = nullptr;
  };

  // Converts the rules (every one must have a head with a text predicate
  // name) into one graph per head predicate and flattens the graphs in name
  // order, each in its walk order. Throws InternalError on broken trees.
  // `copies`, by rule position, says which rules are copies: their edges are
  // the source's with the renamed nodes, instead of converted afresh. The
  // renames must outlive the graphs.
  explicit FlatGraphs(const std::vector<const Json*>& rules, const std::vector<Copy>* copies = nullptr);

  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<FlatEdge>& edges() const { return edges_; }
  const std::vector<uint32_t>& children() const { return children_; }
  std::string_view symbol(uint32_t id) const { return symbols_[id]; }
  size_t symbol_count() const { return symbols_.size(); }
  // Head predicate symbols in byte order of their names.
  const std::vector<uint32_t>& graph_names() const { return graph_names_; }
  // Head predicate symbol of each rule, in rule order.
  const std::vector<uint32_t>& rule_heads() const { return rule_heads_; }
  // The literal kinds keep their fixed type whatever inference sets.
  static bool has_fixed_type(Expression::Kind kind) {
    return kind == Expression::Kind::StringLiteral || kind == Expression::Kind::NumberLiteral ||
           kind == Expression::Kind::BooleanLiteral || kind == Expression::Kind::NullLiteral;
  }

 private:
  struct Converted {
    uint32_t node;
    Bounds bounds;
  };
  struct RawEdge {
    EdgeKind kind;
    uint32_t left;
    uint32_t right;
    Bounds bounds;
  };

  static constexpr uint32_t kNone = UINT32_MAX;

  // The symbol of `text`, or kNone with its hash and the free slot it would take.
  uint32_t lookup(std::string_view text, uint64_t& hash, size_t& slot) const;
  uint32_t add_symbol(std::string_view text, uint64_t hash, size_t slot);
  uint32_t intern(std::string_view text);
  uint32_t intern_owned(std::string text);
  // The node of (kind, a, b) with the children at children_[first, end()),
  // which are dropped again when the node exists already.
  uint32_t node(Expression::Kind kind, uint32_t a, uint32_t b, uint32_t first);
  uint32_t predicate_addressing(uint32_t predicate, uint32_t field);
  // The node of a variable, kept by symbol: variables recur in every rule.
  uint32_t variable(uint32_t name) {
    if (name < variable_nodes_.size() && variable_nodes_[name] != kNone) return variable_nodes_[name];
    const uint32_t id = node(Expression::Kind::Variable, name, 0, children_size());
    if (name >= variable_nodes_.size()) variable_nodes_.resize(symbols_.size() + symbols_.size() / 2 + 16, kNone);
    variable_nodes_[name] = id;
    return id;
  }
  uint32_t children_size() const { return static_cast<uint32_t>(children_.size()); }
  // The symbol of a record entry's column, or npos for entries without one.
  uint32_t field_symbol(const Json& entry);
  void connect(EdgeKind kind, uint32_t left, uint32_t right, Bounds bounds) {
    raw_.push_back(RawEdge{kind, left, right, bounds});
  }

  // As deep as expressions nest (the parser bounds that): small frames.
  // Returns the head's symbol.
  uint32_t convert_rule(const Json& rule);
  // For a copy of the rule whose walked edges are walked[begin, end) with
  // head symbol `source_head`: appends the copy's walked edges, which are
  // those with each node renamed, when that renaming keeps distinct nodes
  // distinct and the source has no if-then-else; false (nothing appended)
  // otherwise. Sets `head` to the copy's head symbol either way.
  bool copy_rule(const Json& rule, uint32_t source_head, const std::map<std::string, std::string, std::less<>>& renames,
                 std::vector<RawEdge>& walked, uint32_t begin, uint32_t end, uint32_t& head);
  // What copy_rule's renaming makes of a predicate symbol.
  uint32_t copy_symbol(uint32_t symbol, const std::map<std::string, std::string, std::less<>>& renames);
  // The node that `id` of the source becomes in the copy, kNone for an if node.
  uint32_t copy_node(uint32_t id, const std::map<std::string, std::string, std::less<>>& renames);
  // The others take the value under the node's deciding key, and its bounds.
  Converted convert_expression(const Json& node);
  Converted convert_call(const Json& call, Bounds bounds);
  Converted convert_record(const Json& record, Bounds bounds);
  Converted convert_subscript(const Json& subscript, Bounds bounds);
  Converted convert_implication(const Json& implication, Bounds bounds);
  Converted convert_list(const Json& list, Bounds bounds);
  [[gnu::noinline]] uint32_t literal_node(uint8_t literal);
  [[gnu::noinline]] uint32_t variable_node(const Json& variable);
  [[gnu::noinline]] uint32_t unknown_node() {
    if (unknown_symbol_ == kNone) unknown_symbol_ = intern("_unknown");
    return variable(unknown_symbol_);
  }
  Bounds fill_fields(uint32_t name, const Json& call, uint32_t value, Bounds bounds);
  [[gnu::noinline]] uint32_t if_node();
  [[gnu::noinline]] uint32_t record_node(size_t stack_start);
  [[gnu::noinline]] uint32_t list_node(size_t stack_start);

  // Fills the start of order_ with the positions in `in` (size `size`) of
  // its distinct edges (in connection order) in the walk order of the graph
  // they form, and returns how many there are. `distinct` says that no two
  // edges of `in` are alike, as in the output of a walk, so none need dropping.
  uint32_t walk(const RawEdge* in, uint32_t size, bool distinct = false);
  // The rules as the constructor groups them into graphs.
  struct Grouping {
    std::vector<RawEdge> walked;          // every rule's edges in its own walk order
    std::vector<uint32_t> rule_ends;      // end of each rule's range in `walked`
    std::vector<uint32_t> source_of;      // by rule: a copy's source, else kNone
    std::vector<const void*> renames_of;  // by rule: a copy's renames
    std::vector<uint32_t> order;          // the rules by graph, in rule order within one
    std::vector<uint32_t> starts;         // graph g's rules are order[starts[g], starts[g + 1])
    std::vector<uint32_t> graph_of;       // by rule
    uint32_t begin(uint32_t rule) const { return rule == 0 ? 0 : rule_ends[rule - 1]; }
  };
  // The earlier graph whose walk graph `g` has with its nodes renamed, when
  // g's rules are copies of that graph's rules, in the same order, made by
  // one set of renames that keeps distinct nodes distinct; kNone otherwise.
  uint32_t renamed_graph(uint32_t g, const Grouping& grouping);
  // Fills the start of kept_ with the positions in `in` of its distinct edges; returns how many.
  uint32_t keep_distinct(const RawEdge* in, uint32_t size);

  std::vector<std::string_view> symbols_;
  std::vector<uint64_t> symbol_hashes_;
  std::vector<uint32_t> symbol_slots_;  // open addressing over symbols_: id + 1, 0 when free
  std::deque<std::string> owned_;       // generated names; a deque never moves them
  uint32_t value_symbol_ = 0;           // "bralix_value"
  std::vector<uint32_t> column_symbols_;  // "col" + index, kNone until met
  std::vector<uint32_t> variable_nodes_;  // by symbol, kNone until made
  uint32_t unknown_symbol_ = kNone;       // "_unknown", once met
  uint32_t literal_nodes_[4] = {kNone, kNone, kNone, kNone};  // by LiteralKind String..Null, once made

  std::vector<Node> nodes_;
  std::vector<uint32_t> children_;
  std::vector<uint32_t> slots_;  // open addressing over nodes_: id + 1, 0 when free
  std::vector<uint32_t> stack_;  // children being collected by enclosing conversions
  std::vector<std::pair<uint32_t, uint32_t>> record_entries_;  // record_node scratch
  int64_t if_counter_ = 0;

  std::vector<RawEdge> raw_;  // the current rule's edges in connection order
  // Walk scratch, reused by every graph.
  std::vector<int32_t> key_slots_;
  std::vector<uint32_t> kept_, local_of_, stamp_, group_of_, offsets_, links_, fill_, neighbours_, counts_;
  std::vector<uint32_t> local_ends_, grouped_, order_;
  std::vector<uint8_t> returned_;
  uint32_t epoch_ = 0;
  // copy_rule scratch: node of the copy and owner per node, valid when stamped.
  std::vector<uint32_t> copy_of_, copy_stamp_, owner_of_, owner_stamp_, copy_children_;
  std::vector<uint32_t> symbol_copy_, symbol_stamp_;
  uint32_t copy_epoch_ = 0;   // the renames the copy answers hold for
  uint32_t owner_epoch_ = 0;  // one copy_rule or renamed_graph call
  const void* copy_renames_ = nullptr;

  std::vector<uint32_t> rule_heads_;
  std::vector<uint32_t> graph_names_;
  std::vector<FlatEdge> edges_;
};

}  // namespace velorin::compiler::type_inference
