// Building a BralixProgram from the syntax tree, step by step.
#include "velorin/compiler/program.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "velorin/common/call_region.h"
#include "velorin/common/compile_error.h"
#include "velorin/common/small_stack.h"
#include "velorin/compiler/dialects/dialect.h"
#include "velorin/compiler/assembly.h"
#include "velorin/compiler/dialects/library.h"
#include "velorin/compiler/functors.h"
#include "velorin/compiler/recursion.h"
#include "velorin/compiler/types/inference.h"
#include "velorin/compiler/types/tree_keys.h"
#include "velorin/compiler/rules/names_allocator.h"
#include "velorin/parser/parse.h"

namespace velorin::compiler {

namespace {

std::string_view rule_head_name(const Json& rule) { return required(rule, "head", "predicate_name").as_str(); }

bool is_annotation(std::string_view name) { return !name.empty() && name[0] == '@'; }

// Whether the text holds "${"; checked inline for every text of a rule, most
// of which are short names.
inline bool holds_opening(std::string_view text) {
  if (text.size() < 2) return false;
  const char* at = text.data();
  const char* const last = text.data() + text.size() - 1;  // a '$' here opens nothing
  while (at < last) {
    at = static_cast<const char*>(std::memchr(at, '$', static_cast<size_t>(last - at)));
    if (at == nullptr) return false;
    if (at[1] == '{') return true;
    ++at;
  }
  return false;
}

[[gnu::noinline]] void collect_text_parameters(std::string_view text, std::set<std::string>& out) {
  for (std::string& name : extract_dollar_params_from_string(text)) {
    bool date_part = name == "MM" || name == "DD" || name.compare(0, 4, "YYYY") == 0;
    if (!date_part) out.insert(std::move(name));
  }
}

// Every text value anywhere inside a node (object keys are not scanned). Texts
// are looked at where they are met; only containers go on the stack.
void collect_parameters(const Json& root, std::set<std::string>& out) {
  auto visit = [&](const Json& child, SmallStack<const Json*>& stack) {
    if (child.is_string()) {
      if (holds_opening(child.as_str())) collect_text_parameters(child.as_str(), out);
    } else if (child.is_container()) {
      stack.push_back(&child);
    }
  };
  SmallStack<const Json*> stack;
  visit(root, stack);
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (node->is_array()) {
      for (const Json& child : node->as_array()) visit(child, stack);
    } else {
      for (const auto& entry : node->as_object()) visit(entry.second, stack);
    }
  }
}

}  // namespace

std::vector<std::string> extract_dollar_params_from_string(std::string_view text) {
  // The shortest "${…}" that does not cross a line break, scanning left to
  // right; a match resumes after its closing brace.
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos + 1 < text.size()) {
    size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    size_t i = open + 2;
    while (i < text.size() && text[i] != '}' && text[i] != '\n') ++i;
    if (i < text.size() && text[i] == '}') {
      names.emplace_back(text.substr(open + 2, i - open - 2));
      pos = i + 1;
    } else {
      pos = open + 1;
    }
  }
  return names;
}

namespace {

using RuleOrder = std::vector<std::pair<std::string_view, uint32_t>>;
using NamedRules = std::vector<std::pair<std::string_view, const Json*>>;

// (head name, position) of the rules [begin, end), sorted.
template <class Named>
RuleOrder sorted_rule_order(const Named& named_rules, size_t begin = 0, size_t end = SIZE_MAX) {
  end = std::min(end, named_rules.size());
  RuleOrder order;
  order.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) order.emplace_back(named_rules[i].first, static_cast<uint32_t>(i));
  std::sort(order.begin(), order.end());
  return order;
}

// check_distinct_consistency given sorted_rule_order of the rules.
void check_distinct_in_order(const NamedRules& named_rules, const RuleOrder& order) {
  // The first rule, in order, whose marking differs from the first rule of
  // its predicate: rules sorted by (name, position) put each predicate's
  // first rule ahead of the rest. Annotations are not predicates.
  size_t violation = named_rules.size();
  for (size_t k = 0; k < order.size();) {
    size_t next = k + 1;
    if (!is_annotation(order[k].first)) {
      const bool distinct = named_rules[order[k].second].second->has("distinct_denoted");
      for (; next < order.size() && order[next].first == order[k].first; ++next) {
        if (named_rules[order[next].second].second->has("distinct_denoted") != distinct) {
          violation = std::min<size_t>(violation, order[next].second);
          break;
        }
      }
    }
    while (next < order.size() && order[next].first == order[k].first) ++next;
    k = next;
  }
  if (violation == named_rules.size()) return;
  const auto& [name, rule] = named_rules[violation];
  const Json* text = rule->get("full_text");
  throw CompileError("Either all rules of a predicate must be distinct denoted or none. Predicate '" +
                         std::string(name) +
                         "' violates it.",
                     text && text->is_string() ? std::string(text->as_str()) : std::string());
}

}  // namespace

void check_distinct_consistency(const std::vector<std::pair<std::string, const Json*>>& named_rules) {
  NamedRules views;
  views.reserve(named_rules.size());
  for (const auto& [name, rule] : named_rules) views.emplace_back(name, rule);
  check_distinct_in_order(views, sorted_rule_order(views));
}

namespace {

// What an engine's library contributes to every program, worked out once.
struct LibraryInfo {
  JsonArray rules;
  std::vector<const Json*> pointers;
  std::vector<std::string_view> heads;  // head name of each rule, viewing the rule
  RuleOrder order;                      // (head, position) of each rule, sorted
  std::set<std::string, std::less<>> predicates;
  std::set<std::string> parameters;
  std::optional<type_inference::GraphMentions> type_mentions;
};

const LibraryInfo& library_info(std::string_view engine) {
  // Library programs never change, so each is parsed once per process.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<LibraryInfo>, std::less<>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = cache.find(engine);
  if (it != cache.end()) return *it->second;
  // Kept for the process's life, so never made in a call's region.
  call_region::Suspended outside_region;
  auto info = std::make_unique<LibraryInfo>();
  std::string_view text = dialects::library_program(engine);
  if (!text.empty()) {
    try {
      Json program = parser::parse_file(text, std::nullopt, {});
      info->rules = std::move(program.at("rule").as_array_mut());
    } catch (const ParsingException&) {
      info->rules.clear();  // a library that fails to parse contributes nothing
    }
  }
  for (const Json& rule : info->rules) {
    info->pointers.push_back(&rule);
    info->heads.push_back(rule_head_name(rule));
    info->predicates.emplace(info->heads.back());
    collect_parameters(rule, info->parameters);
  }
  std::vector<std::pair<std::string_view, const Json*>> named;
  for (size_t i = 0; i < info->rules.size(); ++i) named.emplace_back(info->heads[i], info->pointers[i]);
  info->order = sorted_rule_order(named);
  info->type_mentions = type_inference::fixed_rules_mentions(info->pointers);
  return *cache.emplace(std::string(engine), std::move(info)).first->second;
}

}  // namespace

BralixProgram::BralixProgram() = default;
BralixProgram::~BralixProgram() = default;

std::vector<std::string> BralixProgram::user_defined_predicates() const {
  // The rule order is sorted by name: each name once, in byte order.
  std::vector<std::string> out;
  for (size_t i = 0; i < rule_order_.size(); ++i) {
    const std::string_view name = rule_order_[i].first;
    if (i > 0 && rule_order_[i - 1].first == name) continue;
    if (is_annotation(name) || (library_predicates_ != nullptr && library_predicates_->contains(name))) continue;
    out.emplace_back(name);
  }
  return out;
}

bool BralixProgram::defines(std::string_view predicate) const {
  return !is_annotation(predicate) && !rule_span(predicate).empty();
}

std::vector<const Json*> BralixProgram::rules_of(std::string_view predicate) const {
  std::span<const Json* const> rules = rule_span(predicate);
  return std::vector<const Json*>(rules.begin(), rules.end());
}

std::span<const Json* const> BralixProgram::rule_span(std::string_view predicate) const {
  auto begin = std::lower_bound(rule_order_.begin(), rule_order_.end(), predicate,
                                [](const std::pair<std::string_view, uint32_t>& entry, std::string_view name) {
                                  return entry.first < name;
                                });
  auto end = begin;
  while (end != rule_order_.end() && end->first == predicate) ++end;
  const size_t first = static_cast<size_t>(begin - rule_order_.begin());
  return {ordered_rules_.data() + first, static_cast<size_t>(end - begin)};
}

std::unique_ptr<BralixProgram> BralixProgram::new_with_engine(const Json& tree, StringMap table_overrides,
                                                              StringMap flag_overrides,
                                                              const std::optional<std::string>& engine) {
  return new_with_engine(Json(tree), std::move(table_overrides), std::move(flag_overrides), engine);
}

std::unique_ptr<BralixProgram> BralixProgram::new_with_engine(Json&& tree, StringMap table_overrides,
                                                              StringMap flag_overrides,
                                                              const std::optional<std::string>& engine,
                                                              bool texts_may_hold_parameters) {
  std::unique_ptr<BralixProgram> p(new BralixProgram());
  JsonArray rules = std::move(tree.at("rule").as_array_mut());

  // A first reading finds the engine and rejects unknown annotations early.
  std::string engine_name = engine ? *engine : Annotations::extract(rules).engine;

  MakeResult made = unfold_recursion_and_make(std::move(rules), engine_name);
  const size_t copies_begin = made.copies_begin;
  const size_t copies_end = made.copies_end;
  p->own_rules = std::move(made.rules);
  p->made_predicates = std::move(made.made_predicates);

  dialects::get(engine_name);  // rejects an unsupported engine
  const LibraryInfo& library = library_info(engine_name);

  p->named_rules.reserve(p->own_rules.size() + library.rules.size());
  for (const Json& rule : p->own_rules) p->named_rules.emplace_back(rule_head_name(rule), &rule);
  for (size_t i = 0; i < library.rules.size(); ++i) p->named_rules.emplace_back(library.heads[i], &library.rules[i]);
  p->library_predicates_ = &library.predicates;
  // The library's rules come after the own ones, in an order worked out once:
  // only the own rules need sorting, then the two runs merge.
  {
    const size_t own_count = p->own_rules.size();
    RuleOrder own_order = sorted_rule_order(p->named_rules, 0, own_count);
    p->rule_order_.reserve(p->named_rules.size());
    auto library_at = library.order.begin();
    for (const auto& entry : own_order) {
      // Equal names: own rules stand before the library's.
      for (; library_at != library.order.end() && library_at->first < entry.first; ++library_at)
        p->rule_order_.emplace_back(library_at->first, static_cast<uint32_t>(library_at->second + own_count));
      p->rule_order_.push_back(entry);
    }
    for (; library_at != library.order.end(); ++library_at)
      p->rule_order_.emplace_back(library_at->first, static_cast<uint32_t>(library_at->second + own_count));
    p->ordered_rules_.reserve(p->rule_order_.size());
    for (const auto& entry : p->rule_order_) p->ordered_rules_.push_back(p->named_rules[entry.second].second);
  }

  // A "${" in a copy's text is one in the text of the rule it copies (no
  // name made for a copy forms a new one), so the copies need no scan.
  if (texts_may_hold_parameters)
    for (size_t i = 0; i < p->own_rules.size(); ++i)
      if (i < copies_begin || i >= copies_end) collect_parameters(p->own_rules[i], p->parameters);
  p->parameters.insert(library.parameters.begin(), library.parameters.end());

  std::vector<const Json*> own;
  own.reserve(p->own_rules.size());
  for (const Json& rule : p->own_rules) own.push_back(&rule);
  std::vector<const Json*> all(own);
  all.insert(all.end(), library.pointers.begin(), library.pointers.end());
  p->annotations = Annotations::extract(all);
  if (engine) p->annotations.engine = *engine;

  for (const auto& [k, v] : p->annotations.flag_values) p->flag_values[k] = v;
  for (const auto& [k, v] : flag_overrides) p->flag_values[k] = v;
  p->flag_overrides = std::move(flag_overrides);
  p->table_overrides = std::move(table_overrides);

  for (const std::string& param : p->parameters)
    if (!p->flag_values.count(param))
      throw CompileError("Parameter ${" + param + "} is undefined.", "Undefined parameter: " + param);

  check_distinct_in_order(p->named_rules, p->rule_order_);

  if (p->annotations.should_typecheck()) {
    // The copies that functor applications made are typed from their sources.
    std::vector<type_inference::FlatGraphs::Copy> copies;
    if (!made.copied.empty()) {
      copies.resize(own.size());
      for (const CopiedRule& copied : made.copied)
        if (copied.copy < own.size() && copied.source < copied.copy)
          copies[copied.copy] = {static_cast<uint32_t>(copied.source), copied.renames.get()};
    }
    p->predicate_types = type_inference::run_layered_typechecker(
        own, library.pointers, library.type_mentions ? &*library.type_mentions : nullptr,
        copies.empty() ? nullptr : &copies);
  }

  for (const auto& [k, v] : p->annotations.bare_aggregations) p->bare_aggregations[k] = v;
  p->names = std::make_unique<NamesAllocator>();
  return p;
}

}  // namespace velorin::compiler
