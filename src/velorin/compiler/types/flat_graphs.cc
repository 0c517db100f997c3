// Compact types graphs: the conversion of TypesGraphBuilder over interned
// nodes, and the graphs in name order (their walks are in flat_walk.cc).
#include "velorin/compiler/types/flat_graphs.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "velorin/compiler/types/built_in.h"
#include "velorin/compiler/types/tree_keys.h"

namespace velorin::compiler::type_inference {

namespace {

int64_t int_or_zero(const Json* value) { return value != nullptr && value->is_int() ? value->as_int() : 0; }

Bounds widen(Bounds a, Bounds b) { return {std::min(a.first, b.first), std::max(a.second, b.second)}; }

const JsonArray& field_values(const Json& call_or_record) {
  return required(call_or_record, "record", "field_value").as_array();
}

// Which alternative an expression node is, decided as convert_expression of
// TypesGraphBuilder does (the first of these keys present wins), and its
// bounds, in one scan of the node's keys.
enum class Shape : uint8_t { Literal, Variable, Call, Subscript, Record, Implication, Other };

struct Scanned {
  Shape shape = Shape::Other;
  const Json* value = nullptr;  // under the deciding key
  Bounds bounds{0, 0};
};

Scanned scan(const JsonObject& object) {
  Scanned out;
  for (const auto& [key, value] : object) {
    Shape shape = Shape::Other;
    switch (key.size()) {
      case 4:
        if (key == "call") {
          shape = Shape::Call;
        } else if (key == "stop") {
          out.bounds.second = int_or_zero(&value);
        }
        break;
      case 5:
        if (key == "start") out.bounds.first = int_or_zero(&value);
        break;
      case 6:
        if (key == "record") shape = Shape::Record;
        break;
      case 7:
        if (key == "literal") shape = Shape::Literal;
        break;
      case 8:
        if (key == "variable") shape = Shape::Variable;
        break;
      case 9:
        if (key == "subscript") shape = Shape::Subscript;
        break;
      case 11:
        if (key == "implication") shape = Shape::Implication;
        break;
      default: break;
    }
    if (shape < out.shape) {
      out.shape = shape;
      out.value = &value;
    }
  }
  return out;
}

// The alternative of a literal node: "the_list" first, then the scalars in
// the order TypesGraphBuilder tries them; Other for any other literal.
enum class LiteralKind : uint8_t { List, String, Number, Bool, Null, Other };

LiteralKind literal_kind(const JsonObject& literal, const Json*& list) {
  LiteralKind best = LiteralKind::Other;
  for (const auto& [key, value] : literal) {
    LiteralKind kind = LiteralKind::Other;
    if (key == "the_list") {
      kind = LiteralKind::List;
      list = &value;
    } else if (key == "the_string") {
      kind = LiteralKind::String;
    } else if (key == "the_number") {
      kind = LiteralKind::Number;
    } else if (key == "the_bool") {
      kind = LiteralKind::Bool;
    } else if (key == "the_null") {
      kind = LiteralKind::Null;
    }
    if (kind < best) best = kind;
  }
  return best;
}

}  // namespace

FlatGraphs::FlatGraphs(const std::vector<const Json*>& rules, const std::vector<Copy>* copies) {
  symbol_slots_.assign(256, 0);
  value_symbol_ = intern("bralix_value");
  slots_.assign(256, 0);
  rule_heads_.reserve(rules.size());
  Grouping grouping;
  std::vector<RawEdge>& walked = grouping.walked;
  std::vector<uint32_t>& rule_ends = grouping.rule_ends;
  rule_ends.reserve(rules.size());
  grouping.source_of.assign(rules.size(), kNone);
  grouping.renames_of.assign(rules.size(), nullptr);
  for (size_t i = 0; i < rules.size(); ++i) {
    const Json* rule = rules[i];
    const Copy* copy = copies != nullptr && i < copies->size() ? &(*copies)[i] : nullptr;
    uint32_t head = kNone;
    const bool copied = copy != nullptr && copy->source < i && copy->renames != nullptr &&
                        copy_rule(*rule, rule_heads_[copy->source], *copy->renames, walked,
                                  copy->source == 0 ? 0 : rule_ends[copy->source - 1], rule_ends[copy->source], head);
    if (copied) {
      grouping.source_of[i] = copy->source;
      grouping.renames_of[i] = copy->renames;
    } else {
      raw_.clear();
      head = convert_rule(*rule);
      const uint32_t count = walk(raw_.data(), static_cast<uint32_t>(raw_.size()));
      for (uint32_t k = 0; k < count; ++k) walked.push_back(raw_[order_[k]]);
    }
    rule_ends.push_back(static_cast<uint32_t>(walked.size()));
    rule_heads_.push_back(head);
  }

  // Rules grouped by head, in rule order within a group; the graphs follow
  // in byte order of the names. Only the distinct heads are sorted, by name:
  // a symbol is its name, so no two compare equal.
  std::vector<uint32_t> rules_of(symbols_.size(), 0);  // rules per head, then where its group starts
  std::vector<uint32_t> heads;
  for (uint32_t head : rule_heads_)
    if (rules_of[head]++ == 0) heads.push_back(head);
  std::sort(heads.begin(), heads.end(), [&](uint32_t x, uint32_t y) { return symbols_[x] < symbols_[y]; });
  uint32_t start = 0;
  for (uint32_t head : heads) start += std::exchange(rules_of[head], start);
  std::vector<uint32_t>& order = grouping.order;
  order.resize(rules.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[rules_of[rule_heads_[i]]++] = i;
  const auto graphs = static_cast<uint32_t>(heads.size());
  std::vector<uint32_t>& starts = grouping.starts;
  starts.assign(graphs + 1, 0);
  std::vector<uint32_t>& graph_of = grouping.graph_of;
  graph_of.resize(rules.size());
  for (uint32_t g = 0; g < graphs; ++g) {
    starts[g + 1] = rules_of[heads[g]];
    for (uint32_t at = starts[g]; at < starts[g + 1]; ++at) graph_of[order[at]] = g;
  }

  // A graph's edges are its rules' walked edges one after the other. Each
  // graph's walk is kept as positions among them. A graph of copies whose
  // sources are the rules of another graph, in the same order, walks as that
  // graph does when the copies rename its nodes one to one; the graphs are
  // walked in order of their first rules, so the sources' walk is known.
  auto begin_of = [&](uint32_t rule) { return grouping.begin(rule); };
  std::vector<uint32_t> walks;
  walks.reserve(walked.size());
  std::vector<std::pair<uint32_t, uint32_t>> walk_of(graphs);  // where in `walks`, how many
  std::vector<RawEdge> graph_edges;
  for (uint32_t rule = 0; rule < rules.size(); ++rule) {
    const uint32_t g = graph_of[rule];
    if (order[starts[g]] != rule) continue;
    if (const uint32_t h = renamed_graph(g, grouping); h != kNone) {
      walk_of[g] = walk_of[h];
      continue;
    }
    uint32_t count = 0;
    if (starts[g + 1] - starts[g] == 1) {
      // One rule's walked edges are distinct already, and in place.
      count = walk(walked.data() + begin_of(rule), rule_ends[rule] - begin_of(rule), true);
    } else {
      graph_edges.clear();
      for (uint32_t at = starts[g]; at < starts[g + 1]; ++at)
        graph_edges.insert(graph_edges.end(), walked.begin() + begin_of(order[at]),
                           walked.begin() + rule_ends[order[at]]);
      count = walk(graph_edges.data(), static_cast<uint32_t>(graph_edges.size()));
    }
    walk_of[g] = {static_cast<uint32_t>(walks.size()), count};
    walks.insert(walks.end(), order_.begin(), order_.begin() + count);
  }
  edges_.reserve(walked.size());
  graph_names_.reserve(graphs);
  std::vector<uint32_t> graph_index;  // position among a graph's edges -> place in `walked`
  for (uint32_t g = 0; g < graphs; ++g) {
    graph_names_.push_back(heads[g]);
    const uint32_t* at = walks.data() + walk_of[g].first;
    const uint32_t* const end = at + walk_of[g].second;
    auto emit = [&](const RawEdge& e) { edges_.push_back(FlatEdge{e.kind, g, e.left, e.right, e.bounds}); };
    if (starts[g + 1] - starts[g] == 1) {
      const RawEdge* in = walked.data() + begin_of(order[starts[g]]);
      for (; at != end; ++at) emit(in[*at]);
      continue;
    }
    graph_index.clear();
    for (uint32_t k = starts[g]; k < starts[g + 1]; ++k)
      for (uint32_t i = begin_of(order[k]); i < rule_ends[order[k]]; ++i) graph_index.push_back(i);
    for (; at != end; ++at) emit(walked[graph_index[*at]]);
  }
}

namespace {

// A hash of a name, eight bytes at a time; it only places symbols in the
// lookup table, so nothing else depends on its values.
uint64_t name_hash(std::string_view text) {
  uint64_t hash = 14695981039346656037ULL ^ text.size();
  const char* at = text.data();
  size_t left = text.size();
  for (; left >= 8; at += 8, left -= 8) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
    hash ^= hash >> 29;
  }
  if (left > 0) {
    // The last eight bytes when there are that many (overlapping the ones
    // taken), else the few there are: fixed-size reads, no copy call.
    // Shorter names: two four-byte reads that may overlap, or for one to
    // three bytes the first, middle and last (the size is in the hash).
    uint64_t word = 0;
    if (text.size() >= 8) {
      std::memcpy(&word, text.data() + text.size() - 8, 8);
    } else if (left >= 4) {
      uint32_t low = 0;
      uint32_t high = 0;
      std::memcpy(&low, at, 4);
      std::memcpy(&high, at + left - 4, 4);
      word = low | (static_cast<uint64_t>(high) << 32);
    } else {
      auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(at[i])); };
      word = byte(0) | (byte(left / 2) << 8) | (byte(left - 1) << 16);
    }
    hash = (hash ^ word) * 0x9e3779b97f4a7c15ULL;
  }
  hash ^= hash >> 32;
  hash *= 0xbf58476d1ce4e5b9ULL;
  return hash ^ (hash >> 29);
}

}  // namespace

inline uint32_t FlatGraphs::lookup(std::string_view text, uint64_t& hash, size_t& slot) const {
  hash = name_hash(text);
  const size_t mask = symbol_slots_.size() - 1;
  for (slot = hash & mask; symbol_slots_[slot] != 0; slot = (slot + 1) & mask) {
    const uint32_t id = symbol_slots_[slot] - 1;
    // Names are short: compared in line, once the hash has all but settled it.
    if (symbol_hashes_[id] == hash && symbols_[id].size() == text.size() &&
        same_bytes(symbols_[id].data(), text.data(), text.size()))
      return id;
  }
  return kNone;
}

uint32_t FlatGraphs::add_symbol(std::string_view text, uint64_t hash, size_t slot) {
  const auto id = static_cast<uint32_t>(symbols_.size());
  symbols_.push_back(text);
  symbol_hashes_.push_back(hash);
  symbol_slots_[slot] = id + 1;
  if (symbols_.size() * 2 > symbol_slots_.size()) {
    symbol_slots_.assign(symbol_slots_.size() * 2, 0);
    const size_t mask = symbol_slots_.size() - 1;
    for (uint32_t i = 0; i < symbols_.size(); ++i) {
      size_t s = symbol_hashes_[i] & mask;
      while (symbol_slots_[s] != 0) s = (s + 1) & mask;
      symbol_slots_[s] = i + 1;
    }
  }
  return id;
}

uint32_t FlatGraphs::intern(std::string_view text) {
  uint64_t hash = 0;
  size_t slot = 0;
  const uint32_t id = lookup(text, hash, slot);
  return id != kNone ? id : add_symbol(text, hash, slot);
}

uint32_t FlatGraphs::intern_owned(std::string text) {
  uint64_t hash = 0;
  size_t slot = 0;
  const uint32_t id = lookup(text, hash, slot);
  if (id != kNone) return id;
  owned_.push_back(std::move(text));
  return add_symbol(owned_.back(), hash, slot);
}

uint32_t FlatGraphs::node(Expression::Kind kind, uint32_t a, uint32_t b, uint32_t first) {
  const auto count = static_cast<uint32_t>(children_.size() - first);
  // Only the slots depend on the hash: node numbers follow creation order.
  size_t hash = hash_mix((static_cast<uint64_t>(a) << 32) | b,
                         (static_cast<uint64_t>(count) << 8) | static_cast<uint64_t>(kind));
  for (uint32_t i = first; i < children_.size(); ++i) hash = hash_mix(hash, children_[i]);
  const size_t mask = slots_.size() - 1;
  size_t slot = hash & mask;
  for (; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const Node& existing = nodes_[slots_[slot] - 1];
    if (existing.hash != hash || existing.kind != kind || existing.a != a || existing.b != b ||
        existing.count != count ||
        !std::equal(children_.begin() + first, children_.end(), children_.begin() + existing.first))
      continue;
    if (children_.size() != first) children_.resize(first);
    return slots_[slot] - 1;
  }
  const auto id = static_cast<uint32_t>(nodes_.size());
  Node created{kind, false, a, b, first, count, hash, Type::any()};
  using Kind = Expression::Kind;
  switch (kind) {
    case Kind::PredicateAddressing:
      if (std::optional<Type> type = built_in_restrictions(symbols_[a], symbols_[b])) created.type = std::move(*type);
      break;
    case Kind::StringLiteral: created.type = Type::string(); break;
    case Kind::NumberLiteral: created.type = Type::number(); break;
    case Kind::BooleanLiteral: created.type = Type::boolean(); break;
    case Kind::ListLiteral: created.type = Type::list(count == 0 ? Type::any() : nodes_[children_[first]].type); break;
    case Kind::RecordLiteral: {
      Type::Fields fields;
      for (uint32_t i = first; i < children_.size(); i += 2)
        fields.emplace_hint(fields.end(), symbols_[children_[i]], nodes_[children_[i + 1]].type);
      created.type = Type::closed_record(std::move(fields));
      break;
    }
    default: break;
  }
  nodes_.push_back(std::move(created));
  slots_[slot] = id + 1;
  if (nodes_.size() * 2 > slots_.size()) {
    slots_.assign(slots_.size() * 2, 0);
    const size_t grown = slots_.size() - 1;
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
      size_t s = nodes_[i].hash & grown;
      while (slots_[s] != 0) s = (s + 1) & grown;
      slots_[s] = i + 1;
    }
  }
  return id;
}

uint32_t FlatGraphs::predicate_addressing(uint32_t predicate, uint32_t field) {
  return node(Expression::Kind::PredicateAddressing, predicate, field, children_size());
}

uint32_t FlatGraphs::field_symbol(const Json& entry) {
  const Json* field = entry.get("field");
  if (field == nullptr) return kNone;
  if (field->is_string()) return intern(field->as_str());
  if (field->is_int()) {
    // Positional columns repeat in every rule: their symbols are kept by index.
    const int64_t index = field->as_int();
    if (index < 0 || index >= 64) return intern_owned("col" + std::to_string(index));
    if (column_symbols_.size() <= static_cast<size_t>(index)) column_symbols_.resize(static_cast<size_t>(index) + 1, kNone);
    uint32_t& symbol = column_symbols_[static_cast<size_t>(index)];
    if (symbol == kNone) symbol = intern_owned("col" + std::to_string(index));
    return symbol;
  }
  return kNone;
}

namespace {

Bounds bounds_of(const Json& node) {
  if (!node.is_object()) return {0, 0};
  return {int_or_zero(node.get("start")), int_or_zero(node.get("stop"))};
}

}  // namespace

uint32_t FlatGraphs::convert_rule(const Json& rule) {
  const Json& head = required(rule, "head");
  const uint32_t name = intern(required(head, "predicate_name").as_str());
  for (const Json& entry : field_values(head)) {
    const uint32_t field = field_symbol(entry);
    if (field == kNone) continue;
    const uint32_t column = predicate_addressing(name, field);
    const Json& value = required(entry, "value");
    const Json* aggregation = value.get("aggregation");
    Converted converted =
        convert_expression(aggregation != nullptr ? required(*aggregation, "expression") : required(value, "expression"));
    connect(EdgeKind::Equality, column, converted.node, converted.bounds);
  }

  const Json* body = rule.get("body");
  if (body == nullptr) return name;
  for (const Json& conjunct : required(*body, "conjunction", "conjunct").as_array()) {
    if (const Json* unification = conjunct.get("unification")) {
      Converted left = convert_expression(unification->at("left_hand_side"));
      Converted right = convert_expression(unification->at("right_hand_side"));
      connect(EdgeKind::Equality, left.node, right.node, {left.bounds.first, right.bounds.second});
    } else if (const Json* inclusion = conjunct.get("inclusion")) {
      Converted list = convert_expression(inclusion->at("list"));
      Converted element = convert_expression(inclusion->at("element"));
      connect(EdgeKind::ListMember, list.node, element.node, {list.bounds.first, element.bounds.second});
    } else if (const Json* predicate = conjunct.get("predicate")) {
      const uint32_t called = intern(predicate->at("predicate_name").as_str());
      fill_fields(called, *predicate, predicate_addressing(called, value_symbol_), bounds_of(*predicate));
    }
  }
  return name;
}

FlatGraphs::Converted FlatGraphs::convert_expression(const Json& node) {
  const Scanned scanned = scan(node.as_object());
  switch (scanned.shape) {
    case Shape::Literal: {
      const Json* list = nullptr;
      const LiteralKind kind = literal_kind(scanned.value->as_object(), list);
      if (kind == LiteralKind::List) return convert_list(*list, scanned.bounds);
      return {literal_node(static_cast<uint8_t>(kind)), scanned.bounds};
    }
    case Shape::Variable: return {variable_node(*scanned.value), scanned.bounds};
    case Shape::Call: return convert_call(*scanned.value, scanned.bounds);
    case Shape::Subscript: return convert_subscript(*scanned.value, scanned.bounds);
    case Shape::Record: return convert_record(*scanned.value, scanned.bounds);
    case Shape::Implication: return convert_implication(*scanned.value, scanned.bounds);
    default:
      // Combines and other shapes carry no type information.
      return {unknown_node(), scanned.bounds};
  }
}

uint32_t FlatGraphs::literal_node(uint8_t literal) {
  using Kind = Expression::Kind;
  // A scalar literal's node is one per kind, whatever its value.
  auto made = [&](LiteralKind kind, Kind node_kind) {
    uint32_t& known = literal_nodes_[static_cast<uint8_t>(kind) - static_cast<uint8_t>(LiteralKind::String)];
    if (known == kNone) known = node(node_kind, 0, 0, children_size());
    return known;
  };
  switch (static_cast<LiteralKind>(literal)) {
    case LiteralKind::String: return made(LiteralKind::String, Kind::StringLiteral);
    case LiteralKind::Number: return made(LiteralKind::Number, Kind::NumberLiteral);
    case LiteralKind::Bool: return made(LiteralKind::Bool, Kind::BooleanLiteral);
    case LiteralKind::Null: return made(LiteralKind::Null, Kind::NullLiteral);
    default: return unknown_node();  // predicate literals and the like
  }
}

uint32_t FlatGraphs::variable_node(const Json& variable) {
  const Json& var_name = required(variable, "var_name");
  return this->variable(var_name.is_int() ? intern_owned(std::to_string(var_name.as_int()))
                                          : intern(var_name.as_str()));
}

FlatGraphs::Converted FlatGraphs::convert_list(const Json& list, Bounds bounds) {
  const size_t start = stack_.size();
  for (const Json& item : required(list, "element").as_array()) {
    const uint32_t element = convert_expression(item).node;
    stack_.push_back(element);
  }
  return {list_node(start), bounds};
}

uint32_t FlatGraphs::list_node(size_t stack_start) {
  const uint32_t first = children_size();
  children_.insert(children_.end(), stack_.begin() + static_cast<ptrdiff_t>(stack_start), stack_.end());
  stack_.resize(stack_start);
  return node(Expression::Kind::ListLiteral, 0, 0, first);
}

FlatGraphs::Converted FlatGraphs::convert_call(const Json& call, Bounds bounds) {
  const uint32_t name = intern(required(call, "predicate_name").as_str());
  const uint32_t value = predicate_addressing(name, value_symbol_);
  return {value, fill_fields(name, call, value, bounds)};
}

Bounds FlatGraphs::fill_fields(uint32_t name, const Json& call, uint32_t value, Bounds bounds) {
  for (const Json& entry : field_values(call)) {
    const uint32_t field = field_symbol(entry);
    if (field == kNone) continue;
    Converted argument = convert_expression(required(entry, "value", "expression"));
    const uint32_t column = predicate_addressing(name, field);
    // The argument has the type of the column it fills; the column belongs
    // to the call's value node.
    connect(EdgeKind::Equality, argument.node, column, argument.bounds);
    connect(EdgeKind::CallField, value, column, argument.bounds);
    bounds = widen(bounds, argument.bounds);
  }
  return bounds;
}

FlatGraphs::Converted FlatGraphs::convert_record(const Json& record, Bounds bounds) {
  const size_t start = stack_.size();
  for (const Json& entry : required(record, "field_value").as_array()) {
    const uint32_t field = field_symbol(entry);
    if (field == kNone) continue;
    const uint32_t value = convert_expression(required(entry, "value", "expression")).node;
    stack_.push_back(field);
    stack_.push_back(value);
  }
  return {record_node(start), bounds};
}

uint32_t FlatGraphs::record_node(size_t stack_start) {
  // Entries by field name; a later duplicate replaces an earlier one.
  std::vector<std::pair<uint32_t, uint32_t>>& entries = record_entries_;
  entries.clear();
  for (size_t i = stack_start; i < stack_.size(); i += 2) entries.emplace_back(stack_[i], stack_[i + 1]);
  stack_.resize(stack_start);
  auto before = [&](const auto& x, const auto& y) { return symbols_[x.first] < symbols_[y.first]; };
  if (entries.size() <= 16) {
    // Records are small: a stable insertion sort, without stable_sort's buffer.
    for (size_t i = 1; i < entries.size(); ++i)
      for (size_t j = i; j > 0 && before(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
  } else {
    std::stable_sort(entries.begin(), entries.end(), before);
  }
  const uint32_t first = children_size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    children_.push_back(entries[i].first);
    children_.push_back(entries[i].second);
  }
  return node(Expression::Kind::RecordLiteral, 0, 0, first);
}

FlatGraphs::Converted FlatGraphs::convert_subscript(const Json& subscript, Bounds bounds) {
  Converted base = convert_expression(required(subscript, "record"));
  const uint32_t field = intern(subscript.at("subscript").at("literal").at("the_symbol").at("symbol").as_str());
  const uint32_t addressing = this->node(Expression::Kind::SubscriptAddressing, base.node, field, children_size());
  connect(EdgeKind::Subscript, base.node, addressing, {base.bounds.first, bounds.second});
  return {addressing, bounds};
}

FlatGraphs::Converted FlatGraphs::convert_implication(const Json& implication, Bounds bounds) {
  const uint32_t result = if_node();
  Converted otherwise = convert_expression(required(implication, "otherwise"));
  connect(EdgeKind::Equality, result, otherwise.node, {bounds.first, otherwise.bounds.second});
  for (const Json& branch : required(implication, "if_then").as_array()) {
    convert_expression(required(branch, "condition"));
    Converted consequence = convert_expression(required(branch, "consequence"));
    connect(EdgeKind::Equality, result, consequence.node, {bounds.first, consequence.bounds.second});
  }
  return {result, bounds};
}

uint32_t FlatGraphs::if_node() {
  // Each if-then-else of a run is its own node.
  const uint32_t id = variable(intern_owned("_IfNode" + std::to_string(if_counter_++)));
  nodes_[id].fresh = true;
  return id;
}

// Conversion reads predicate names only into the predicate of column nodes,
// so a renamed copy of a converted rule differs from it in those nodes and in
// the records, lists and subscripts built on them; everything else is the
// same node. Walks order edges by node identity alone, so while distinct
// nodes stay distinct the copy's walk is the source's, renamed. An if node
// would have to be made afresh, in conversion order: such rules are
// converted.
bool FlatGraphs::copy_rule(const Json& rule, uint32_t source_head,
                           const std::map<std::string, std::string, std::less<>>& renames,
                           std::vector<RawEdge>& walked, uint32_t begin, uint32_t end, uint32_t& head) {
  // What a renaming makes of a node or symbol depends on nothing else (the
  // nodes it makes are found again), so the copies one application made,
  // which share their renames, share these answers too.
  if (&renames != copy_renames_) {
    copy_renames_ = &renames;
    ++copy_epoch_;
  }
  ++owner_epoch_;
  // Room for every node and symbol there is, and then some: the copies add more.
  auto fit = [](std::vector<uint32_t>& stamps, std::vector<uint32_t>& values, size_t size) {
    if (stamps.size() >= size) return;
    stamps.resize(size + size / 2 + 16, 0);
    values.resize(stamps.size());
  };
  fit(copy_stamp_, copy_of_, nodes_.size());
  fit(symbol_stamp_, symbol_copy_, symbols_.size());
  // The head is named anew; it must be what the renaming makes of the
  // source's head, which the source's own reads of it became too.
  head = intern(required(rule, "head", "predicate_name").as_str());
  if (copy_symbol(source_head, renames) != head) return false;
  raw_.clear();
  // Most ends were met before, by this copy or one sharing its renames.
  auto copied = [&](uint32_t id) { return copy_stamp_[id] == copy_epoch_ ? copy_of_[id] : copy_node(id, renames); };
  for (uint32_t i = begin; i < end; ++i) {
    RawEdge edge = walked[i];
    edge.left = copied(edge.left);
    edge.right = copied(edge.right);
    if (edge.left == kNone || edge.right == kNone) return false;
    raw_.push_back(edge);
  }
  fit(owner_stamp_, owner_of_, nodes_.size());
  for (uint32_t i = begin; i < end; ++i) {
    const RawEdge& copy = raw_[i - begin];
    for (auto [source, made] : {std::pair{walked[i].left, copy.left}, std::pair{walked[i].right, copy.right}}) {
      if (owner_stamp_[made] != owner_epoch_) {
        owner_stamp_[made] = owner_epoch_;
        owner_of_[made] = source;
      } else if (owner_of_[made] != source) {
        return false;
      }
    }
  }
  walked.insert(walked.end(), raw_.begin(), raw_.end());
  return true;
}

uint32_t FlatGraphs::copy_symbol(uint32_t symbol, const std::map<std::string, std::string, std::less<>>& renames) {
  // Symbols made by this copy are never names of its source.
  if (symbol >= symbol_stamp_.size()) return symbol;
  if (symbol_stamp_[symbol] == copy_epoch_) return symbol_copy_[symbol];
  uint32_t result = symbol;
  const std::string_view name = symbols_[symbol];
  if (!name.empty())
    if (auto it = renames.find(name); it != renames.end()) result = intern(it->second);
  symbol_stamp_[symbol] = copy_epoch_;
  symbol_copy_[symbol] = result;
  return result;
}

uint32_t FlatGraphs::copy_node(uint32_t id, const std::map<std::string, std::string, std::less<>>& renames) {
  if (copy_stamp_[id] == copy_epoch_) return copy_of_[id];
  using Kind = Expression::Kind;
  const Kind kind = nodes_[id].kind;
  const uint32_t a = nodes_[id].a;
  const uint32_t b = nodes_[id].b;
  const uint32_t first = nodes_[id].first;
  const uint32_t count = nodes_[id].count;
  uint32_t result = id;
  if (nodes_[id].fresh) {
    result = kNone;
  } else if (kind == Kind::PredicateAddressing) {
    const uint32_t predicate = copy_symbol(a, renames);
    if (predicate != a) result = predicate_addressing(predicate, b);
  } else if (kind == Kind::SubscriptAddressing) {
    const uint32_t base = copy_node(a, renames);
    if (base == kNone) {
      result = kNone;
    } else if (base != a) {
      result = node(kind, base, b, children_size());
    }
  } else if (kind == Kind::ListLiteral || kind == Kind::RecordLiteral) {
    // Records hold (field symbol, node) pairs. The children are gathered
    // first: making them may add nodes, whose children go at the end.
    const uint32_t step = kind == Kind::RecordLiteral ? 2 : 1;
    const size_t start = copy_children_.size();
    bool changed = false;
    for (uint32_t i = 0; i < count && result != kNone; ++i) {
      const uint32_t child = children_[first + i];
      if (step == 2 && i % 2 == 0) {
        copy_children_.push_back(child);
        continue;
      }
      const uint32_t made = copy_node(child, renames);
      if (made == kNone) result = kNone;
      changed = changed || made != child;
      copy_children_.push_back(made);
    }
    if (result != kNone && changed) {
      const uint32_t at = children_size();
      children_.insert(children_.end(), copy_children_.begin() + static_cast<ptrdiff_t>(start), copy_children_.end());
      result = node(kind, 0, 0, at);
    }
    copy_children_.resize(start);
  }
  copy_stamp_[id] = copy_epoch_;
  copy_of_[id] = result;
  return result;
}

}  // namespace velorin::compiler::type_inference
