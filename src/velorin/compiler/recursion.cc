// Recursion unfolding. For «P(x) :- Base(x); P(x) :- P(y), Step(y, x)» with
// depth 2, the vertical form turns the rules into a one-step functor and
// applies it from "nil":
//   P_recursive_head(x) :- Base(x);  P_recursive_head(x) :- P_recursive(y), Step(y, x);
//   P_r0 := P_recursive_head(P_recursive: nil);
//   P_r1 := P_recursive_head(P_recursive: P_r0);
//   P_r2 := P_recursive_head(P_recursive: P_r1);
//   P := P_r2();
// The flat forms do the same per member («P_fr0 := P_ROne(P_RZero: nil)»),
// for components with a cycle that avoids the representative, and for deep
// recursions, which ground two steps and repeat them with @Iteration.
#include "velorin/compiler/recursion.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/annotations.h"
#include "velorin/parser/nodes.h"
#include "velorin/parser/parse.h"

namespace velorin::compiler {

namespace {

constexpr std::string_view kRecursive = "@Recursive";
constexpr std::string_view kMake = "@Make";
constexpr std::string_view kAux = "_MultBodyAggAux";
constexpr const char* kNeedsPredicate = "This annotation requires predicate symbol as the first positional argument.";

using Renames = std::map<std::string, std::string, std::less<>>;

bool is_aux(std::string_view name) { return name.find(kAux) != std::string_view::npos; }

bool is_annotation_to_redirect(std::string_view head) { return head.starts_with('@') && head != kMake; }

// Text at the end of a chain of object keys, or nothing.
std::optional<std::string_view> text_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* node = &value;
  for (std::string_view key : path) {
    if (!node->is_object()) return std::nullopt;
    node = node->get(key);
    if (node == nullptr) return std::nullopt;
  }
  if (!node->is_string()) return std::nullopt;
  return node->as_str();
}

void rename_rule(Json& rule, const Renames& renames, std::optional<std::string> new_head) {
  replace_predicates(rule, renames);
  if (new_head) rule.at("head").set("predicate_name", Json(std::move(*new_head)));
}

// Calls f on every rule of the scope.
template <typename F>
void for_rules_in(RuleScope scope, JsonArray& rules, F&& f) {
  if (scope.listed == nullptr) {
    for (Json& rule : rules) f(rule);
    return;
  }
  for (size_t i : *scope.listed) f(rules[i]);
  for (size_t i = scope.original_count; i < rules.size(); ++i) f(rules[i]);
}

void append_parsed(std::string_view text, JsonArray& rules) {
  for (Json& rule : parse_rules(text)) rules.push_back(std::move(rule));
}

// One generated statement: «made := functor(argument: value, ...)», or
// «@Ground(made)», «@Ground(made, functor)», or other text.
struct MakeStatement {
  enum class Kind { kMake, kGround, kText };
  std::string made;
  std::string functor;
  std::vector<std::pair<std::string, std::string>> arguments;  // (argument, predicate or "nil")
  Kind kind = Kind::kMake;
  std::string text;  // kText only, without the closing ";"
};

MakeStatement make_statement(std::string made, std::string functor,
                             std::vector<std::pair<std::string, std::string>> arguments = {}) {
  MakeStatement statement;
  statement.made = std::move(made);
  statement.functor = std::move(functor);
  statement.arguments = std::move(arguments);
  return statement;
}

std::string statement_text(const MakeStatement& statement) {
  if (statement.kind == MakeStatement::Kind::kText) return statement.text;
  if (statement.kind == MakeStatement::Kind::kGround)
    return "@Ground(" + statement.made + (statement.functor.empty() ? "" : ", " + statement.functor) + ")";
  size_t size = statement.made.size() + statement.functor.size() + 6;
  for (const auto& [argument, value] : statement.arguments) size += argument.size() + value.size() + 4;
  std::string text;
  text.reserve(size);
  text.append(statement.made).append(" := ").append(statement.functor).append("(");
  for (size_t i = 0; i < statement.arguments.size(); ++i) {
    if (i > 0) text.append(", ");
    text.append(statement.arguments[i].first).append(": ").append(statement.arguments[i].second);
  }
  text.append(")");
  return text;
}

// A name the parser reads as a predicate literal (and as a field name) exactly
// as written: an upper-case letter, then letters, digits and underscores.
// Every generated name is checked, so the letters come from a table.
constexpr std::array<bool, 256> kNameTail = [] {
  std::array<bool, 256> tail{};
  for (int c = 0; c < 256; ++c)
    tail[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return tail;
}();

bool is_plain_name(std::string_view name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return kNameTail[static_cast<unsigned char>(c)]; });
}

// {"the_predicate": {"predicate_name": name}}, each object of one key placed
// without a comparison.
Json the_predicate(std::string_view name) {
  using parser::nodes::entry;
  using parser::nodes::sorted_object;
  return sorted_object(entry("the_predicate", sorted_object(entry("predicate_name", Json(name)))));
}

Json predicate_literal(std::string_view name) {
  using parser::nodes::entry;
  return parser::nodes::sorted_object(entry("literal", the_predicate(name)));
}

Json predicate_expression(std::string_view name) {
  // With room for the heritage.
  Json expression = parser::nodes::single("literal", the_predicate(name));
  parser::nodes::add_heritage(expression, name);
  return expression;
}

// The rule the parser makes of a @Make or @Ground statement's text, built
// directly: the unfolding writes many such statements, and parsing them would
// cost more than the rest of the unfolding.
Json make_rule(const MakeStatement& statement) {
  using parser::nodes::entry;
  using parser::nodes::sorted_object;
  // {"full_text": …, "head": {"predicate_name": head, "record": …}}
  auto rule = [&](const char* head, JsonArray fields) {
    return sorted_object(entry("full_text", Json(statement_text(statement))),
                         entry("head", sorted_object(entry("predicate_name", Json(head)),
                                                     entry("record", parser::nodes::record_of(std::move(fields))))));
  };
  if (statement.kind == MakeStatement::Kind::kGround) {
    JsonArray fields;
    fields.push_back(parser::nodes::positional_field(0, predicate_expression(statement.made)));
    if (!statement.functor.empty())
      fields.push_back(parser::nodes::positional_field(1, predicate_expression(statement.functor)));
    return rule("@Ground", std::move(fields));
  }
  JsonArray replacements;
  replacements.reserve(statement.arguments.size());
  for (const auto& [argument, value] : statement.arguments)
    replacements.push_back(parser::nodes::expression_field(Json(argument), predicate_expression(value)));
  JsonArray fields;
  fields.reserve(3);
  fields.push_back(parser::nodes::positional_field(0, predicate_literal(statement.made)));
  fields.push_back(parser::nodes::positional_field(1, predicate_literal(statement.functor)));
  fields.push_back(parser::nodes::positional_field(
      2, sorted_object(entry("record", parser::nodes::record_of(std::move(replacements))))));
  return rule("@Make", std::move(fields));
}

// Appends the rules of the statements, in order. Statements of other text are
// parsed; so is everything when a name is not plain, since the parser then
// decides what the statement means.
// With `generated`, also lists the appended @Make rules, as instructions where
// the statement is known and by position where the parser made the rule.
void append_makes(std::vector<MakeStatement> statements, JsonArray& rules, GeneratedMakes* generated) {
  auto list_parsed = [&](size_t from) {
    if (generated == nullptr) return;
    for (size_t i = from; i < rules.size(); ++i)
      if (head_name(rules[i]) == kMake) generated->makes.push_back({i, {}});
  };
  const bool plain = std::all_of(statements.begin(), statements.end(), [](const MakeStatement& statement) {
    if (statement.kind == MakeStatement::Kind::kText) return true;
    const bool one_grounded = statement.kind == MakeStatement::Kind::kGround && statement.functor.empty();
    if (!is_plain_name(statement.made) || (!one_grounded && !is_plain_name(statement.functor))) return false;
    for (const auto& [argument, value] : statement.arguments)
      if (!is_plain_name(argument) || (value != "nil" && !is_plain_name(value))) return false;
    return true;
  });
  if (plain) {
    if (generated != nullptr && statements.size() > 1)  // single statements grow the list as usual
      generated->makes.reserve(generated->makes.size() + statements.size());
    for (MakeStatement& statement : statements) {
      if (statement.kind == MakeStatement::Kind::kText) {
        const size_t from = rules.size();
        append_parsed(statement.text + ";", rules);
        list_parsed(from);
        continue;
      }
      rules.push_back(make_rule(statement));
      if (generated != nullptr && statement.kind == MakeStatement::Kind::kMake) {
        // What read_make_instruction reads back from make_rule's tree; the
        // statement is not needed any more.
        MakeInstruction instruction;
        instruction.new_name = std::move(statement.made);
        instruction.functor = std::move(statement.functor);
        for (auto& [argument, value] : statement.arguments)
          instruction.replacements.insert_or_assign(std::move(argument),
                                                    Replacement{Replacement::Kind::kPredicate, std::move(value)});
        generated->makes.push_back({rules.size() - 1, std::move(instruction)});
      }
    }
    return;
  }
  std::string text;
  for (const MakeStatement& statement : statements) {
    if (!text.empty()) text += "\n";
    text += statement_text(statement) + ";";
  }
  const size_t from = rules.size();
  append_parsed(text, rules);
  list_parsed(from);
}

// True when the members other than the representative read each other in a
// cycle (a self-read included). When every cycle passes through the
// representative, one chain of its steps suffices; any other cycle needs steps
// per member. A coloured depth-first walk answers this in linear time, where
// enumerating paths could take exponential time on dense components.
bool has_cycle_avoiding(const Functors& registry, const std::vector<std::string>& members,
                        const std::string& representative) {
  enum Color : uint8_t { kWhite, kGrey, kBlack };
  std::map<std::string_view, Color> color;
  for (const std::string& member : members)
    if (member != representative) color.emplace(member, kWhite);
  auto successors = [&](std::string_view node) {
    std::vector<std::string_view> next;
    for (const std::string& read : registry.direct_args(node))
      if (color.contains(read)) next.push_back(read);
    return next;
  };
  struct Frame {
    std::string_view node;
    std::vector<std::string_view> next;
    size_t index = 0;
  };
  for (auto& [start, start_color] : color) {
    if (start_color != kWhite) continue;
    std::vector<Frame> stack;
    start_color = kGrey;
    stack.push_back({start, successors(start)});
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.index == frame.next.size()) {
        color[frame.node] = kBlack;
        stack.pop_back();
        continue;
      }
      const std::string_view next = frame.next[frame.index++];
      Color& next_color = color[next];
      if (next_color == kGrey) return true;
      if (next_color == kWhite) {
        next_color = kGrey;
        stack.push_back({next, successors(next)});
      }
    }
  }
  return false;
}

}  // namespace

int64_t default_recursion_depth(std::string_view engine) { return engine == "duckdb" ? 32 : 8; }

RecursionSettings read_recursion_settings(const JsonArray& rules) {
  RecursionSettings settings;
  for (const Json& rule : rules) {
    if (head_name(rule) != kRecursive) continue;
    const Json* record = rule.at("head").get("record");
    const Json* fields = record != nullptr && record->is_object() ? record->get("field_value") : nullptr;
    const JsonArray none;
    const JsonArray& entries = fields != nullptr && fields->is_array() ? fields->as_array() : none;
    std::optional<std::string_view> predicate;
    if (!entries.empty())
      predicate = text_at(entries[0], {"value", "expression", "literal", "the_predicate", "predicate_name"});
    if (!predicate) {
      const Json* text = rule.get("full_text");
      throw CompileError(kNeedsPredicate, text != nullptr && text->is_string() ? std::string(text->as_str()) : "");
    }
    int64_t depth = kFallbackDepth;
    if (entries.size() > 1) {
      if (auto number = text_at(entries[1], {"value", "expression", "literal", "the_number", "number"}))
        depth = parse_i64(*number).value_or(kFallbackDepth);
    }
    settings[std::string(*predicate)] = {{"1", depth}};
  }
  return settings;
}

// A predicate is recursive when it reads itself through a chain of reads; the
// predicates on such chains form its component, i.e. its strongly connected
// component of the read graph. Tarjan's algorithm with an explicit stack finds
// them in linear time, without materialising every predicate's closure.
std::vector<std::vector<std::string>> find_recursive_components(const Functors& registry) {
  const auto defined = registry.defined_predicate_reads();  // ascending
  std::vector<std::string_view> names;
  names.reserve(defined.size());
  // Only lookups use the hash map, so its order cannot reach the result.
  std::unordered_map<std::string_view, size_t> id_of;
  id_of.reserve(defined.size());
  for (const auto& [name, name_reads] : defined) {
    id_of.emplace(name, names.size());
    names.push_back(name);
  }
  // The reads of v are reads[first[v]] up to reads[first[v + 1]].
  std::vector<size_t> first(names.size() + 1, 0);
  std::vector<size_t> reads;
  std::vector<char> reads_itself(names.size(), false);
  for (size_t v = 0; v < names.size(); ++v) {
    first[v] = reads.size();
    for (const std::string& read : *defined[v].second) {
      if (auto w = id_of.find(read); w != id_of.end()) {
        reads.push_back(w->second);
        if (w->second == v) reads_itself[v] = true;
      }
    }
  }
  first[names.size()] = reads.size();

  constexpr size_t kUnvisited = static_cast<size_t>(-1);
  std::vector<size_t> index(names.size(), kUnvisited), low(names.size(), 0);
  std::vector<char> on_stack(names.size(), false);
  std::vector<size_t> scc_stack;
  std::vector<std::pair<size_t, size_t>> calls;  // (node, next read to follow)
  size_t counter = 0;
  std::vector<std::vector<std::string>> found;
  for (size_t root = 0; root < names.size(); ++root) {
    if (index[root] != kUnvisited) continue;
    calls.emplace_back(root, 0);
    while (!calls.empty()) {
      auto& [v, next] = calls.back();
      if (next == 0 && index[v] == kUnvisited) {
        index[v] = low[v] = counter++;
        scc_stack.push_back(v);
        on_stack[v] = true;
      }
      if (next < first[v + 1] - first[v]) {
        const size_t w = reads[first[v] + next++];
        if (index[w] == kUnvisited)
          calls.emplace_back(w, 0);
        else if (on_stack[w])
          low[v] = std::min(low[v], index[w]);
        continue;
      }
      const size_t done = v;
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
      if (low[done] != index[done]) continue;
      if (scc_stack.back() == done && !reads_itself[done]) {  // alone and not recursive
        scc_stack.pop_back();
        on_stack[done] = false;
        continue;
      }
      std::vector<std::string> members;
      size_t w;
      do {
        w = scc_stack.back();
        scc_stack.pop_back();
        on_stack[w] = false;
        members.emplace_back(names[w]);
      } while (w != done);
      if (members.size() == 1 && !reads_itself[done]) continue;
      std::sort(members.begin(), members.end());
      // A component is started by a member of its own; auxiliary predicates of
      // aggregations cannot start one.
      if (std::all_of(members.begin(), members.end(), [](const std::string& m) { return is_aux(m); })) continue;
      found.push_back(std::move(members));
    }
  }
  // In the order of the members that start them: the smallest that is not auxiliary.
  auto starter = [](const std::vector<std::string>& members) {
    return *std::find_if(members.begin(), members.end(), [](const std::string& m) { return !is_aux(m); });
  };
  std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) { return starter(a) < starter(b); });
  return found;
}

RecursiveComponent describe_component(const Functors& registry, std::vector<std::string> members,
                                      RecursionSettings& settings, int64_t default_depth) {
  RecursiveComponent component;
  component.members = std::move(members);
  component.representative = component.members.front();
  for (const std::string& member : component.members) {
    if (settings.contains(member)) {
      component.representative = member;
      break;
    }
  }
  component.depth = default_depth;
  if (auto it = settings.find(component.representative); it != settings.end()) {
    if (auto depth = it->second.find("1"); depth != it->second.end()) {
      if (const int64_t* value = std::get_if<int64_t>(&depth->second)) component.depth = *value;
      if (component.depth == -1) {
        component.depth = kInfiniteDepth;
        depth->second = kInfiniteDepth;
      }
    }
  }
  if (component.depth < 0)
    throw CompileError("Recursion depth of " + component.representative + " must be ∞ or a non-negative integer, got " +
                       std::to_string(component.depth) + ".");
  if (component.depth > kMaxUnrolledDepth)
    component.strategy = "iterative_horizontal";
  else if (has_cycle_avoiding(registry, component.members, component.representative))
    component.strategy = "horizontal";
  else
    component.strategy = "vertical";
  return component;
}

int64_t ignition_steps(size_t component_size, int64_t depth) {
  const int64_t size = static_cast<int64_t>(component_size);
  return (size + 3) % 2 != depth % 2 ? size + 3 : size + 4;
}

void unfold_recursive_predicate_vertical(const RecursiveComponent& component, JsonArray& rules,
                                         GeneratedMakes* generated, RuleScope scope) {
  const std::string& r = component.representative;
  const PredicateSet members(component.members.begin(), component.members.end());
  Renames step_renames{{r, r + "_recursive"}};
  Renames annotation_renames;
  for (const std::string& member : component.members) {
    annotation_renames.emplace(member, member + "_recursive_head");
    if (member != r) step_renames.emplace(member, member + "_recursive_head");
  }
  const NameLookup member_names(members);
  for_rules_in(scope, rules, [&](Json& rule) {
    const std::string_view head = head_name(rule);
    if (member_names.contains(head))
      rename_rule(rule, step_renames, std::string(head) + "_recursive_head");
    else if (is_annotation_to_redirect(head))
      rename_rule(rule, annotation_renames, std::nullopt);
  });

  std::vector<MakeStatement> steps;
  steps.reserve(static_cast<size_t>(component.depth) + 2);
  const std::string functor = r + "_recursive_head";
  const std::string argument = r + "_recursive";
  std::string previous = "nil";
  for (int64_t i = 0; i <= component.depth; ++i) {
    std::string step = r + "_r" + std::to_string(i);
    std::vector<std::pair<std::string, std::string>> arguments;
    arguments.emplace_back(argument, std::move(previous));
    previous = step;
    steps.push_back(make_statement(std::move(step), functor, std::move(arguments)));
  }
  steps.push_back(make_statement(r, std::move(previous)));
  append_makes(std::move(steps), rules, generated);
  for (const std::string& member : component.members)
    if (member != r)
      append_makes({make_statement(member, member + "_recursive_head", {{r + "_recursive", r}})}, rules, generated);
}

void unfold_recursive_predicate_flat(const Functors& registry, const std::vector<std::string>& component,
                                     int64_t depth, JsonArray& rules, bool iterative, int64_t ignition,
                                     GeneratedMakes* generated, RuleScope scope) {
  const PredicateSet members(component.begin(), component.end());
  std::vector<std::string> stepped;
  for (const std::string& member : members)
    if (!is_aux(member)) stepped.push_back(member);
  const PredicateSet stepped_set(stepped.begin(), stepped.end());

  // The previous steps that each member's step reads; an auxiliary member is
  // looked through to the members it reads.
  std::map<std::string, std::vector<std::string>, std::less<>> arguments;
  for (const std::string& p : stepped) {
    PredicateSet deps;
    for (const std::string& q : registry.direct_args(p)) {
      if (!members.contains(q)) continue;
      if (is_aux(q)) {
        for (const std::string& x : registry.direct_args(q))
          if (members.contains(x)) deps.insert(x);
      } else {
        deps.insert(q);
      }
    }
    std::vector<std::string>& list = arguments[p];
    for (const std::string& dep : deps)
      if (stepped_set.contains(dep)) list.push_back(dep);
  }

  Renames step_renames;
  for (const std::string& member : stepped) step_renames.emplace(member, member + "_RZero");
  Renames annotation_renames;
  for (const std::string& member : members) annotation_renames.emplace(member, member + "_ROne");
  const NameLookup member_names(members);
  for_rules_in(scope, rules, [&](Json& rule) {
    const std::string_view head = head_name(rule);
    if (member_names.contains(head))
      rename_rule(rule, step_renames,
                  is_aux(head) ? std::nullopt : std::optional<std::string>(std::string(head) + "_ROne"));
    else if (is_annotation_to_redirect(head))
      rename_rule(rule, annotation_renames, std::nullopt);
  });

  std::vector<MakeStatement> statements;
  const std::string suffix = iterative ? "_ifr" : "_fr";
  const int64_t steps = iterative ? ignition : depth + 1;
  for (const std::string& p : stepped) {
    for (int64_t i = 0; i < steps; ++i) {
      std::vector<std::pair<std::string, std::string>> step;
      for (const std::string& argument : arguments[p])
        step.emplace_back(argument + "_RZero", i == 0 ? std::string("nil") : argument + suffix + std::to_string(i - 1));
      statements.push_back(make_statement(p + suffix + std::to_string(i), p + "_ROne", std::move(step)));
      if (!iterative) continue;
      MakeStatement ground = make_statement(p + "_ifr" + std::to_string(i), "");
      ground.kind = MakeStatement::Kind::kGround;
      if (i == ignition - 2) ground.functor = p + "_ifr" + std::to_string(ignition - 4);
      statements.push_back(std::move(ground));
    }
    statements.push_back(make_statement(p, p + suffix + std::to_string(steps - 1)));
  }
  if (iterative) {
    std::string names;
    for (int64_t step : {ignition - 3, ignition - 2}) {
      for (const std::string& p : stepped) {
        if (!names.empty()) names += ", ";
        names += p + "_ifr" + std::to_string(step);
      }
    }
    const int64_t repetitions = (depth - ignition + 1) / 2 + 1;
    MakeStatement iteration;
    iteration.kind = MakeStatement::Kind::kText;
    iteration.text = "@Iteration(" + stepped.front() + ", predicates: [" + names +
                     "], repetitions: " + std::to_string(repetitions) + ")";
    statements.push_back(std::move(iteration));
  }
  append_makes(std::move(statements), rules, generated);
}

JsonArray unfold_recursions(Functors& registry, RecursionSettings& settings, int64_t default_depth) {
  return unfold_recursions(registry, settings, default_depth, nullptr);
}

JsonArray unfold_recursions(Functors& registry, RecursionSettings& settings, int64_t default_depth,
                            PredicateSet* changed) {
  return unfold_recursions(registry, settings, default_depth, changed, nullptr);
}

JsonArray unfold_recursions(Functors& registry, RecursionSettings& settings, int64_t default_depth,
                            PredicateSet* changed, GeneratedMakes* generated) {
  std::vector<RecursiveComponent> components;
  for (std::vector<std::string>& members : find_recursive_components(registry))
    components.push_back(describe_component(registry, std::move(members), settings, default_depth));
  std::sort(components.begin(), components.end(),
            [](const RecursiveComponent& a, const RecursiveComponent& b) {
              return a.representative < b.representative;
            });

  // The rules the unfolding may rewrite: those of unfolded members and the
  // annotations; the appended rules are new. The registry lists them by
  // head, and the others are left as they are.
  PredicateSet unfolded;
  PredicateSet& names = changed != nullptr ? *changed : unfolded;
  for (const RecursiveComponent& component : components)
    if (component.depth != 0) names.insert(component.members.begin(), component.members.end());
  const std::vector<size_t> rewritten = registry.annotation_and_rule_positions(names);
  JsonArray rules = registry.take_rules();
  const size_t original_count = rules.size();
  if (generated != nullptr) generated->original_count = original_count;
  const RuleScope scope{&rewritten, original_count};
  for (const RecursiveComponent& component : components) {
    if (component.depth == 0) continue;
    if (component.strategy == "vertical") {
      unfold_recursive_predicate_vertical(component, rules, generated, scope);
    } else {
      const bool iterative = component.strategy == "iterative_horizontal";
      const int64_t ignition = iterative ? ignition_steps(component.members.size(), component.depth) : 0;
      unfold_recursive_predicate_flat(registry, component.members, component.depth, rules, iterative, ignition,
                                      generated, scope);
    }
  }
  if (changed != nullptr) {
    // Most of these heads are in already: a name is made only for a new one.
    auto add = [&](std::string_view head) {
      auto at = changed->lower_bound(head);
      if (at == changed->end() || *at != head) changed->emplace_hint(at, head);
    };
    for (size_t i : rewritten) add(head_name(rules[i]));
    for (size_t i = original_count; i < rules.size(); ++i) add(head_name(rules[i]));
  }
  return rules;
}

JsonArray unfold_recursion(JsonArray rules, std::string_view engine) {
  RecursionSettings settings = read_recursion_settings(rules);
  Functors registry(std::move(rules));
  return unfold_recursions(registry, settings, default_recursion_depth(engine));
}

MakeResult unfold_recursion_and_make(JsonArray rules, std::string_view engine) {
  RecursionSettings settings = read_recursion_settings(rules);
  Functors registry(std::move(rules));
  PredicateSet changed;
  GeneratedMakes generated;
  JsonArray unfolded = unfold_recursions(registry, settings, default_recursion_depth(engine), &changed, &generated);
  // The program's own @Make rules, then the appended ones in order, as
  // read_make_instructions would read them: the statements the unfolding
  // built need no reading back.
  std::vector<MakeInstruction> instructions;
  for (size_t i = 0; i < generated.original_count; ++i)
    if (head_name(unfolded[i]) == kMake) instructions.push_back(read_make_instruction(unfolded[i]));
  std::vector<size_t> known;  // the appended rules built as trees, and their instructions
  std::vector<size_t> known_instructions;
  for (GeneratedMake& make : generated.makes) {
    if (make.instruction.new_name.empty()) {
      instructions.push_back(read_make_instruction(unfolded[make.rule]));
      continue;
    }
    known.push_back(make.rule);
    known_instructions.push_back(instructions.size());
    instructions.push_back(std::move(make.instruction));
  }
  // The unfolding leaves most rules as they were, and the registry already
  // knows what those read.
  if (instructions.empty()) return {std::move(unfolded), {}, 0, 0, {}};
  // What the rules built as trees read is known from their statements: their
  // predicate literals name the made predicate, the functor and the values
  // (each argument of a generated statement is named once, so its
  // instruction keeps every value).
  std::vector<std::string_view> known_reads;
  for (size_t i : known_instructions) {
    const MakeInstruction& instruction = instructions[i];
    known_reads.push_back(instruction.new_name);
    known_reads.push_back(instruction.functor);
    for (const auto& [argument, replacement] : instruction.replacements) known_reads.push_back(replacement.value);
  }
  registry.replace_rules(std::move(unfolded), changed, known, known_reads);
  instructions = sort_make_instructions(std::move(instructions));
  JsonArray expanded = registry.make_all(instructions);
  return registry.take_result(std::move(expanded));
}

}  // namespace velorin::compiler
