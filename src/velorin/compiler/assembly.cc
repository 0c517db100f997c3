// Predicate SQL assembly: from a built program to the final SQL text.
#include "velorin/compiler/assembly.h"

#include <algorithm>

#include "velorin/common/compile_error.h"
#include "velorin/common/small_stack.h"
#include "velorin/common/warnings.h"
#include "velorin/compiler/record_types.h"
#include "velorin/compiler/rules/elimination.h"
#include "velorin/compiler/rules/names_allocator.h"
#include "velorin/compiler/rules/rule_structure.h"
#include "velorin/compiler/rules/select.h"
#include "velorin/compiler/rules/variables.h"

namespace velorin::compiler {

namespace {

constexpr std::string_view kNil = "/* nil */ SELECT NULL FROM (SELECT 42 AS MONAD) AS NIRVANA WHERE MONAD = 0";
constexpr const char* kTooDeep =
    "Recursion in this rule is too deep. It is running over the recursion limit. If this is intentional, consider "
    "using @Recursive annotation.";
// Predicates read as subqueries of subqueries nest the translation; this
// bound keeps the native stack safe far beyond real programs.
constexpr int kMaxNesting = 200;
// Flag values that expand into each other could grow without end.
constexpr size_t kMaxFlagExpansion = size_t{64} << 20;

Bralix& state(BralixProgram& program) {
  if (!program.nested_compiler) throw InternalError("no compilation state is installed");
  return *program.nested_compiler;
}

std::string text_of(const Json& rule, std::string_view key) {
  const Json* t = rule.get(key);
  return t && t->is_string() ? std::string(t->as_str()) : std::string();
}

std::string strip_trailing_semicolons(std::string s) {
  while (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

// Whether a node mentions the predicate "nil" in a call or a predicate literal.
bool uses_nil(const Json& root) {
  SmallStack<const Json*> stack{&root};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (node->is_array()) {
      for (const Json& c : node->as_array())
        if (c.is_container()) stack.push_back(&c);
      continue;
    }
    if (!node->is_object()) continue;
    // One look at each entry: the name is a leaf, the rest is walked.
    for (const auto& [key, value] : node->as_object().entries()) {
      if (value.is_container()) {
        stack.push_back(&value);
      } else if (std::string_view(key) == "predicate_name" && value.is_string() && value.as_str() == "nil") {
        return true;
      }
    }
  }
  return false;
}

bool is_nil_structure(const RuleStructure& s) {
  for (const auto& [alias, predicate] : s.tables)
    if (predicate == "nil") return true;
  for (const Json& c : s.constraints)
    if (uses_nil(c)) return true;
  for (const Unnesting& u : s.unnestings)
    if (uses_nil(u.list)) return true;
  return false;
}

struct NestingGuard {
  explicit NestingGuard(Bralix& b) : b(b) {
    if (++b.nesting > kMaxNesting) {
      --b.nesting;
      throw CompileError(kTooDeep);
    }
  }
  ~NestingGuard() { --b.nesting; }
  Bralix& b;
};

// Restores the allocator's variable scope when a rule is done, also on error.
struct ScopeGuard {
  ScopeGuard(NamesAllocator& names) : names(names), saved(names.replace_scope()) {}
  ~ScopeGuard() { names.restore_scope(std::move(saved)); }
  NamesAllocator& names;
  VariableScope saved;
};

}  // namespace

std::string use_flags_as_parameters(const BralixProgram& program, std::string text) {
  if (program.flag_values.empty()) return text;
  // A pass "changes" the text when it replaces anything: flags that refer to
  // each other in a cycle may give back the text they started from.
  for (int pass = 0; pass < 100; ++pass) {
    std::string next = text;
    bool replaced = false;
    for (const auto& [name, value] : program.flag_values) {
      const std::string needle = "${" + name + "}";
      std::string out;
      size_t pos = 0;
      for (size_t hit = next.find(needle); hit != std::string::npos; hit = next.find(needle, pos)) {
        out.append(next, pos, hit - pos);
        out += value;
        pos = hit + needle.size();
        replaced = true;
        if (out.size() > kMaxFlagExpansion)
          throw CompileError("Flag values expand to more than " + std::to_string(kMaxFlagExpansion) +
                             " bytes; check flags whose values refer to each other.");
      }
      out.append(next, pos, std::string::npos);
      next = std::move(out);
    }
    if (!replaced) return text;
    text = std::move(next);
  }
  warn("[WARNING] Recursive flag references detected, stopping substitution");
  return text;
}

std::optional<std::string> generate_with_clauses(const BralixProgram& program, std::string_view owner) {
  if (!program.nested_compiler) return std::nullopt;
  const Bralix& b = *program.nested_compiler;
  auto order = b.with_order.find(owner);
  if (order == b.with_order.end() || order->second.empty()) return std::nullopt;
  // Sized first: the bodies are the bulk of the statement.
  std::vector<std::pair<const std::string*, const std::string*>> clauses;
  clauses.reserve(order->second.size());
  size_t size = 5;
  for (const std::string& table : order->second) {
    const std::string& alias = b.with_aliases.find(table)->second;
    const std::string& body = b.with_bodies.find(alias)->second;
    clauses.emplace_back(&alias, &body);
    size += alias.size() + body.size() + 8;
  }
  std::string out;
  out.reserve(size);
  out += "WITH ";
  bool first = true;
  for (const auto& [alias, body] : clauses) {
    if (!first) out += ",\n";
    first = false;
    out += *alias;
    out += " AS (";
    out += *body;
    out += ')';
  }
  return out;
}

namespace {

// Installs a trace to record into (or none) for its lifetime.
class Tracing {
 public:
  Tracing(Bralix& b, NamesAllocator& names, WithTrace* trace)
      : b_(b), names_(names), saved_(b.tracing), saved_log_(names.draw_log()) {
    b_.tracing = trace;
    names_.set_draw_log(trace != nullptr ? &trace->draws : nullptr);
  }
  ~Tracing() {
    b_.tracing = saved_;
    names_.set_draw_log(saved_log_);
  }
  Tracing(const Tracing&) = delete;
  Tracing& operator=(const Tracing&) = delete;

 private:
  Bralix& b_;
  NamesAllocator& names_;
  WithTrace* saved_;
  std::vector<std::optional<std::string>>* saved_log_;
};

// What translating a WITH table's body again for another owner does, done
// from the trace of its first translation: the same draws and table reads,
// in the same order, under the same nesting.
void redo_with_body(BralixProgram& program, Bralix& b, std::string_view table, const WithTrace& trace) {
  NestingGuard guard(b);
  if (b.self_contained_predicates.find(table) != b.self_contained_predicates.end()) return;
  NamesAllocator& names = *program.names;
  size_t read = 0;
  for (size_t drawn = 0;; ++drawn) {
    for (; read < trace.reads.size() && trace.reads[read].first == drawn; ++read) {
      ++b.outside_reads;
      translate_table_in_context(program, trace.reads[read].second, true);
    }
    if (drawn == trace.draws.size()) break;
    const std::optional<std::string>& hint = trace.draws[drawn];
    names.alloc_table(hint ? std::optional<std::string_view>(*hint) : std::nullopt);
  }
}

std::string read_table(BralixProgram& program, Bralix& b, std::string_view name);

}  // namespace

std::string translate_table_in_context(BralixProgram& program, std::string_view name, bool /*from_rule*/) {
  Bralix& b = state(program);
  if (b.tracing == nullptr) return read_table(program, b, name);
  WithTrace& trace = *b.tracing;
  trace.reads.emplace_back(trace.draws.size(), std::string(name));
  if (b.recovering != trace.recovering_at_start) trace.replayable = false;
  // The read is done again as a whole, so what it does within is not traced.
  const Tracing paused(b, *program.names, nullptr);
  return read_table(program, b, name);
}

namespace {

std::string read_table(BralixProgram& program, Bralix& b, std::string_view name) {
  if (name == "Today") return std::string(b.dialect->today_relation_sql());
  if (name == "Now") return std::string(b.dialect->now_relation_sql());
  if (auto it = program.table_overrides.find(name); it != program.table_overrides.end()) return it->second;

  if (auto ground = b.annotations.ground(name)) {
    const std::string& table = ground->table_name;
    // A grounded predicate that reads its own table (directly or through
    // others) refers to the table while it is being materialised. Several
    // predicates may share one table (iterated recursion), so the table is
    // marked done only once its statement exists.
    if (!b.grounded_done.count(table) && !b.grounded_in_progress.count(name)) {
      b.grounded_in_progress.insert(std::string(name));
      b.ground_statements.push_back("-- Interacting with table " + table);
      std::string predicate(name);
      b.owner_stack.push_back(predicate);
      std::string sql;
      try {
        sql = predicate_sql_ext(program, predicate, false);
      } catch (...) {
        b.owner_stack.pop_back();
        b.grounded_in_progress.erase(predicate);
        throw;
      }
      if (auto with = generate_with_clauses(program, predicate)) sql = *with + "\n" + sql;
      b.owner_stack.pop_back();
      b.grounded_in_progress.erase(predicate);
      sql = use_flags_as_parameters(program, std::move(sql));
      std::string statement;
      std::string prefix;
      if (ground->overwrite) {
        if (b.dialect->supports_create_or_replace()) {
          prefix = "OR REPLACE ";
        } else {
          statement = "DROP TABLE IF EXISTS " + table + std::string(b.dialect->cascading_deletion_word()) + ";\n";
        }
      }
      statement += "CREATE " + prefix + "TABLE " + table + " AS " + sql + ";";
      if (b.dialect->name() == "duckdb" && ground->copy_to_file)
        statement += "\nCOPY " + table + " TO '" + *ground->copy_to_file + "' (FORMAT 'json', ARRAY true);";
      b.ground_statements.push_back(statement);
      b.ground_entries.push_back({predicate, table, statement});
      b.grounded_done.insert(table);
    }
    return table;
  }

  if (program.defines(name)) {
    std::string table(name);
    if (b.annotations.use_with(name)) {
      const std::string owner = b.owner_stack.back();
      auto alias_it = b.with_aliases.find(name);
      if (alias_it == b.with_aliases.end()) {
        std::string alias = program.names->alloc_table(name);
        b.with_aliases[table] = alias;
        WithTrace& trace = b.with_traces[table];
        trace.recovering_at_start = b.recovering;
        std::string body;
        {
          const Tracing tracing(b, *program.names, &trace);
          body = predicate_sql_ext(program, table, false);
        }
        trace.complete = true;
        b.with_bodies[alias] = std::move(body);
      } else if (!b.with_seen[owner].count(name)) {
        // Compiled again on behalf of this owner so that the WITH tables it
        // reads are registered for this owner too.
        b.with_seen[owner].insert(table);
        auto trace = b.with_traces.find(name);
        if (trace != b.with_traces.end() && trace->second.complete && trace->second.replayable) {
          redo_with_body(program, b, table, trace->second);
        } else {
          predicate_sql_ext(program, table, false);
        }
      }
      auto& order = b.with_order[owner];
      if (std::find(order.begin(), order.end(), table) == order.end()) order.push_back(table);
      return b.with_aliases.find(name)->second;
    }
    if (b.subqueries_in_progress.count(name)) throw CompileError(kTooDeep);
    b.subqueries_in_progress.insert(table);
    std::string sql;
    try {
      sql = predicate_sql_ext(program, table, false);
    } catch (...) {
      b.subqueries_in_progress.erase(table);
      throw;
    }
    b.subqueries_in_progress.erase(table);
    return "(" + sql + ")";
  }

  // An outside table; `(name)` in backquotes stands for the name itself.
  if (name.size() > 4 && name.substr(0, 2) == "`(" && name.substr(name.size() - 2) == ")`")
    return std::string(name.substr(2, name.size() - 4));
  return std::string(name);
}

}  // namespace

namespace {

// The work of one injection pass, batched so that a rule reading thousands of
// injectable tables costs one walk per pass rather than one per variable.
// Every step gives what doing it at once would: replacements wait until
// something would tell the difference (a new key mentioned by a waiting
// replacement, or merged parts mentioning a waiting key), and dropped tables
// are removed in one rebuild at the end.
class InjectionPass {
 public:
  InjectionPass(RuleStructure& structure, const std::vector<std::pair<std::string, std::string>>& before)
      : s_(structure), before_(before) {
    // A small rule is scanned instead: building the indexes costs more.
    if (before.size() > kScanned)
      for (const auto& [alias, predicate] : before) before_aliases_.insert(alias);
    indexed_ = s_.variable_columns.size() > kScanned;
    if (indexed_)
      for (const auto& [v, column] : s_.variable_columns) readers_[column.table_alias].push_back(v);
  }

  void drop_table(const std::string& alias) { dropped_.insert(alias); }

  void add_table(const std::string& alias, const std::string& predicate) {
    // A merged alias equal to one of the pass's own would make the order of
    // erasing and inserting matter: settle the drops so far first.
    if (is_before_alias(alias)) settle_tables();
    s_.tables.insert_or_assign(alias, predicate);
  }

  void add_variable_column(const std::string& v, const VariableColumn& column) {
    if (is_before_alias(column.table_alias)) readers_stale_ = true;
    s_.variable_columns[v] = column;
  }

  // Parts about to join the structure: a waiting replacement must not reach
  // into them.
  void before_merge(const Json& node) {
    if (pending_.empty()) return;
    if (any_variable_name(node, true, [this](std::string_view v) { return pending_.contains(v); })) flush();
  }

  // The reading rule's variables bound to a column of `alias`, in name order.
  std::vector<std::pair<std::string, std::string>> reads_of(const std::string& alias) const {
    std::vector<std::pair<std::string, std::string>> reads;
    if (!indexed_ || readers_stale_) {
      for (const auto& [v, column] : s_.variable_columns)
        if (column.table_alias == alias) reads.emplace_back(v, column.column);
      return reads;
    }
    auto it = readers_.find(alias);
    if (it == readers_.end()) return reads;
    for (const std::string& v : it->second) {
      auto found = s_.variable_columns.find(v);
      if (found != s_.variable_columns.end() && found->second.table_alias == alias)
        reads.emplace_back(v, found->second.column);
    }
    return reads;
  }

  void replace(const std::string& v, Json replacement) {
    if (pending_.count(v) || mentioned_by_waiting(v)) flush();
    s_.log_replacement(v, replacement);
    waiting_mentions_ |= mention_summary(replacement);
    pending_.emplace(v, std::move(replacement));
  }

  void finish() {
    flush();
    settle_tables();
  }

 private:
  void flush() {
    s_.replace_variables_everywhere(std::move(pending_));
    pending_.clear();
    waiting_mentions_ = 0;
  }

  // Whether a waiting replacement mentions `v`; the summary rules most
  // names out without a walk.
  bool mentioned_by_waiting(std::string_view v) const {
    const uint64_t bits = name_bits(v);
    if ((waiting_mentions_ & bits) != bits) return false;
    for (const auto& [key, replacement] : pending_)
      if (mentions_variable(replacement, v, true)) return true;
    return false;
  }

  void settle_tables() {
    if (dropped_.empty()) return;
    OrderedMap<std::string> kept;
    for (const auto& [alias, predicate] : s_.tables)
      if (!dropped_.count(alias)) kept.insert_or_assign(alias, predicate);
    s_.tables = std::move(kept);
    dropped_.clear();
  }

  // One of the aliases the pass started with.
  bool is_before_alias(std::string_view alias) const {
    if (before_.size() > kScanned) return before_aliases_.count(alias) > 0;
    return std::any_of(before_.begin(), before_.end(), [&](const auto& table) { return table.first == alias; });
  }

  static constexpr size_t kScanned = 32;
  RuleStructure& s_;
  const std::vector<std::pair<std::string, std::string>>& before_;
  std::set<std::string, std::less<>> before_aliases_;
  // Whether readers_ is kept; without it, reads are found by a scan.
  bool indexed_ = false;
  std::set<std::string, std::less<>> dropped_;
  std::map<std::string, std::vector<std::string>, std::less<>> readers_;
  bool readers_stale_ = false;
  std::map<std::string, Json, std::less<>> pending_;
  // The summary of the names the waiting replacements mention.
  uint64_t waiting_mentions_ = 0;
};

}  // namespace

// A rule read for injection and with its internal variables eliminated, and
// the names the allocator gave it on the way.
struct InjectedRule {
  RuleStructure structure;
  NamesRecord names;
};

namespace {

// Renames the variables and table aliases a copy of an injected rule took
// from the allocator into the ones drawn for this injection. A variable
// renamed apart from a combine's own carries the drawn name as its suffix.
class InjectionRenamer {
 public:
  InjectionRenamer(const NamesRecord& was, const NamesRecord& now) {
    for (size_t i = 0; i < was.variables.size(); ++i)
      if (was.variables[i] != now.variables[i]) variables_.emplace(was.variables[i], &now.variables[i]);
    for (size_t i = 0; i < was.tables.size(); ++i)
      if (was.tables[i].second != now.tables[i].second) aliases_.emplace(was.tables[i].second, &now.tables[i].second);
  }
  bool empty() const { return variables_.empty() && aliases_.empty(); }

  const std::string* variable(std::string_view name) const {
    auto it = variables_.find(name);
    return it == variables_.end() ? nullptr : it->second;
  }
  const std::string* alias(std::string_view name) const {
    auto it = aliases_.find(name);
    return it == aliases_.end() ? nullptr : it->second;
  }

  void apply(Json& root) const {
    SmallStack<Json*> stack{&root};
    while (!stack.empty()) {
      Json* node = stack.back();
      stack.pop_back();
      if (node->is_array()) {
        for (Json& c : node->as_array_mut())
          if (c.is_container()) stack.push_back(&c);
        continue;
      }
      for (auto& [entry_key, value] : node->as_object_mut().entries()) {
        const std::string_view key = entry_key;
        if (key == "var_name" && value.is_string()) {
          rename_variable(value);
        } else if (key == "__except_table" && value.is_string()) {
          if (const std::string* to = alias(value.as_str())) value = Json(*to);
        } else if (value.is_container()) {
          stack.push_back(&value);
        }
      }
    }
  }

  // A variable's name as a value of the tree.
  void rename_variable(Json& name) const {
    if (std::optional<std::string> to = renamed_variable(name.as_str())) name = Json(*to);
  }

  void rename_variable(std::string& name) const {
    if (std::optional<std::string> to = renamed_variable(name)) name = std::move(*to);
  }

  // The new name of a variable, or nothing when it keeps its name.
  std::optional<std::string> renamed_variable(std::string_view name) const {
    if (const std::string* to = variable(name)) return *to;
    static constexpr std::string_view kApart = " # disambiguated with ";
    const size_t at = name.rfind(kApart);
    if (at == std::string::npos) return std::nullopt;
    if (const std::string* to = variable(name.substr(at + kApart.size())))
      return std::string(name.substr(0, at + kApart.size())) + *to;
    return std::nullopt;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::unordered_map<std::string_view, const std::string*, Hash, std::equal_to<>> variables_;
  std::unordered_map<std::string_view, const std::string*, Hash, std::equal_to<>> aliases_;
};

// The structure of a rule about to be injected: a renamed copy of its own,
// or the kept structure itself, which is only read.
struct InjectedStructure {
  RuleStructure own;
  std::shared_ptr<const InjectedRule> kept;

  const RuleStructure& structure() const { return kept ? kept->structure : own; }
  // What the injection may take over; nothing when the parts are the kept ones.
  RuleStructure* movable() { return kept ? nullptr : &own; }
};

// The first injection of a rule reads it and eliminates its internal
// variables, and keeps the structure, which that injection copies from;
// later ones draw the same names again from the allocator (so the numbering
// goes on exactly as reading would) and rename a copy of the kept structure
// into them.
InjectedStructure injected_structure(BralixProgram& program, const Json& rule) {
  Bralix& b = state(program);
  NamesAllocator& names = *program.names;
  InjectedStructure result;
  if (auto it = b.injected_rules.find(&rule); it != b.injected_rules.end()) {
    const InjectedRule& kept = *it->second;
    NamesRecord now;
    for (const std::string& name : kept.names.mentioned) names.mention_internal_name(name);
    now.tables.reserve(kept.names.tables.size());
    for (const auto& [hint, alias] : kept.names.tables) {
      std::string drawn = hint ? names.alloc_table(std::string_view(*hint)) : names.alloc_table();
      now.tables.emplace_back(hint, std::move(drawn));
    }
    now.variables.reserve(kept.names.variables.size());
    for (size_t i = 0; i < kept.names.variables.size(); ++i) now.variables.push_back(names.alloc_variable());
    result.own = kept.structure;
    RuleStructure& s = result.own;
    s.names_allocator = &names;
    const InjectionRenamer renamer(kept.names, now);
    if (renamer.empty()) return result;
    OrderedMap<std::string> tables;
    for (auto& [alias, predicate] : s.tables) {
      const std::string* to = renamer.alias(alias);
      tables.insert_or_assign(to ? *to : alias, std::move(predicate));
    }
    s.tables = std::move(tables);
    std::map<std::string, VariableColumn, std::less<>> columns;
    for (auto& [variable, column] : s.variable_columns) {
      const std::string* to = renamer.variable(variable);
      if (column.table_alias.empty()) {
        if (const std::string* c = renamer.variable(column.column)) column.column = *c;
      } else if (const std::string* a = renamer.alias(column.table_alias)) {
        column.table_alias = *a;
      }
      columns.emplace(to ? *to : variable, std::move(column));
    }
    s.variable_columns = std::move(columns);
    std::map<std::pair<std::string, std::string>, std::string> column_variables;
    for (auto& [key, variable] : s.column_variables) {
      const std::string* a = renamer.alias(key.first);
      const std::string* v = renamer.variable(variable);
      column_variables.emplace(std::pair(a ? *a : key.first, key.second), v ? *v : variable);
    }
    s.column_variables = std::move(column_variables);
    std::map<std::string, std::vector<std::string>, std::less<>> except_columns;
    for (auto& [alias, fields] : s.except_columns) {
      const std::string* to = renamer.alias(alias);
      except_columns.emplace(to ? *to : alias, std::move(fields));
    }
    s.except_columns = std::move(except_columns);
    for (auto& [column, expression] : s.select) renamer.apply(expression);
    for (Unification& pair : s.unifications) {
      renamer.apply(pair.left);
      renamer.apply(pair.right);
    }
    for (Json& constraint : s.constraints) renamer.apply(constraint);
    for (Unnesting& unnesting : s.unnestings) {
      renamer.rename_variable(unnesting.name);
      renamer.apply(unnesting.list);
    }
    return result;
  }
  auto entry = std::make_shared<InjectedRule>();
  names.set_record(&entry->names);
  RuleStructure s;
  try {
    s = read_rule_structure(rule, names, {}, true);
  } catch (...) {
    names.set_record(nullptr);
    throw;
  }
  names.set_record(nullptr);
  eliminate_internal_variables_impl(s, false);
  std::vector<std::string>& mentioned = entry->names.mentioned;
  std::sort(mentioned.begin(), mentioned.end());
  mentioned.erase(std::unique(mentioned.begin(), mentioned.end()), mentioned.end());
  entry->structure = std::move(s);
  result.kept = entry;
  b.injected_rules.emplace(&rule, std::move(entry));
  return result;
}

}  // namespace

void run_injections(BralixProgram& program, RuleStructure& structure) {
  Bralix& b = state(program);
  // The predicates injected along the way to each table. A predicate that
  // comes round a third time on one chain is in a cycle of single rules: the
  // chain repeats what its second round did for ever, growing the rule each
  // time (conditions nest one level deeper per round), so it can only end in
  // the recursion error. That chain stops there; the rest of the rule goes on
  // as before, so any other error still comes first, and the recursion error
  // follows once nothing else is left to inject.
  std::map<std::string, std::vector<std::string>, std::less<>> lineage;
  bool endless = false;
  for (int pass = 0; pass < 1000; ++pass) {
    const std::vector<std::pair<std::string, std::string>> before(structure.tables.begin(), structure.tables.end());
    // Made at the first injection: most passes (every rule's last one)
    // inject nothing and need none of its indexes.
    std::optional<InjectionPass> pass_state;
    bool injected = false;
    for (const auto& [alias, predicate] : before) {
      std::span<const Json* const> rules = program.rule_span(predicate);
      if (rules.size() != 1 || rules[0]->has("distinct_denoted") || !b.annotations.ok_injection(predicate)) continue;
      std::vector<std::string> chain;
      if (auto it = lineage.find(alias); it != lineage.end()) chain = it->second;
      if (std::count(chain.begin(), chain.end(), predicate) >= 2) {
        endless = true;
        continue;
      }
      chain.push_back(predicate);
      InjectedStructure injection = injected_structure(program, *rules[0]);
      const RuleStructure& other = injection.structure();
      RuleStructure* movable = injection.movable();
      if (!pass_state) pass_state.emplace(structure, before);
      InjectionPass& step = *pass_state;

      for (const Json& c : other.constraints) step.before_merge(c);
      for (const Unification& u : other.unifications) {
        step.before_merge(u.left);
        step.before_merge(u.right);
      }
      for (const Unnesting& u : other.unnestings) step.before_merge(u.list);

      step.drop_table(alias);
      for (const auto& [a, p] : other.tables) {
        step.add_table(a, p);
        lineage[a] = chain;
      }
      for (const auto& [v, column] : other.variable_columns) step.add_variable_column(v, column);
      if (!structure.sql_only)
        for (const auto& [key, v] : other.column_variables) structure.column_variables[key] = v;
      for (const auto& [a, fields] : other.except_columns) structure.except_columns[a] = fields;
      if (movable != nullptr) {
        for (auto& c : movable->constraints) structure.constraints.push_back(std::move(c));
        for (auto& u : movable->unifications) structure.unifications.push_back(std::move(u));
        for (auto& u : movable->unnestings) structure.unnestings.push_back(std::move(u));
      } else {
        structure.constraints.insert(structure.constraints.end(), other.constraints.begin(), other.constraints.end());
        structure.unifications.insert(structure.unifications.end(), other.unifications.begin(),
                                      other.unifications.end());
        structure.unnestings.insert(structure.unnestings.end(), other.unnestings.begin(), other.unnestings.end());
      }

      // The reading rule's variables of the injected table, resolved against
      // the injected rule's output columns. A copy of the injected rule is
      // dropped afterwards, so an output read for the last time is moved from
      // it, unless a whole-row read needs every output.
      const std::vector<std::pair<std::string, std::string>> reads = step.reads_of(alias);
      std::map<std::string_view, size_t> last_read;
      for (size_t r = 0; r < reads.size(); ++r) last_read[reads[r].second] = r;
      const bool whole_row = last_read.count("*") > 0;
      for (size_t r = 0; r < reads.size(); ++r) {
        const auto& [v, column] = reads[r];
        structure.variable_columns.erase(v);
        if (!structure.sql_only) structure.column_variables.erase({alias, column});
        if (const Json* produced = other.select.find(column)) {
          const bool read_again = whole_row || last_read.find(column)->second != r;
          if (read_again || movable == nullptr) {
            step.replace(v, Json(*produced));
          } else {
            step.replace(v, std::move(*movable->select.find(column)));
          }
        } else if (const Json* rest = other.select.find("*")) {
          step.replace(v, make_subscript(*rest, column));
        } else if (column == "*") {
          Json fields = Json::array();
          for (const auto& [name, expression] : other.select) {
            if (name == "bralix_value" || name == "velorin_value") continue;
            fields.push(obj({{"field", name}, {"value", obj({{"expression", expression}})}}));
          }
          Unification unification{make_var_expr(v), obj({{"record", obj({{"field_value", std::move(fields)}})}})};
          step.before_merge(unification.left);
          step.before_merge(unification.right);
          structure.unifications.push_back(std::move(unification));
        } else {
          throw CompileError("Predicate '" + predicate + "' does not have an argument '" + column +
                                 "', but this rule tries to access it.",
                             structure.full_text);
        }
      }
      injected = true;
    }
    if (pass_state) pass_state->finish();
    if (!injected ||
        std::equal(structure.tables.begin(), structure.tables.end(), before.begin(), before.end())) {
      if (endless) break;
      return;
    }
  }
  throw CompileError(kTooDeep, structure.full_text);
}

namespace {
// One rule's SELECT, computed.
std::string rule_sql(BralixProgram& program, const Json& rule, const Vocabulary* vocabulary, bool is_combine,
                     bool is_only_rule);
}  // namespace

std::string single_rule_sql(BralixProgram& program, const Json& rule, const Vocabulary* vocabulary, bool is_combine,
                            bool is_only_rule) {
  Bralix& b = state(program);
  NamesAllocator& names = *program.names;
  // A rule of the program read on its own (not as a combine within another)
  // whose translation took nothing from outside gives the same text again.
  // A nil rule is not kept: read as a predicate's only rule it is an error.
  const bool keyed = !is_combine && vocabulary == nullptr;
  if (keyed)
    if (auto it = b.self_contained_sql.find(&rule); it != b.self_contained_sql.end()) return it->second;
  const uint64_t reads_before = b.outside_reads;
  const size_t aliases_before = names.aliases_given();
  std::string sql = rule_sql(program, rule, vocabulary, is_combine, is_only_rule);
  if (keyed && b.outside_reads == reads_before && names.aliases_given() == aliases_before && sql != kNil)
    b.self_contained_sql.emplace(&rule, sql);
  return sql;
}

namespace {

std::string rule_sql(BralixProgram& program, const Json& rule, const Vocabulary* vocabulary, bool is_combine,
                     bool is_only_rule) {
  Bralix& b = state(program);
  NamesAllocator& names = *program.names;
  // A decorated rule is copied once and handed over to extraction; any
  // other is read where it is.
  std::optional<Json> decorated;
  if (is_combine && b.dialect->decorate_combine_rule()) {
    static const Vocabulary kEmpty;
    decorated = decorate_combine_rule(Json(rule), names.next_decorated_combine_variable(vocabulary ? *vocabulary : kEmpty));
  }
  UniverseSubqueryTranslator translator(program);
  // A row of literals is written from the rule: it has no variables to
  // number, no tables to alias and nothing to inject.
  if (!is_combine && vocabulary == nullptr)
    if (std::optional<std::string> sql = literal_row_sql(rule, *b.dialect))
      return std::move(*sql);
  ScopeGuard scope(names);
  Vocabulary extra = vocabulary ? *vocabulary : Vocabulary{};
  RuleStructure structure =
      decorated ? extract_rule_structure_with_vocabulary(std::move(*decorated), names, std::move(extra), true)
                : read_rule_structure(rule, names, std::move(extra), true);
  run_injections(program, structure);
  finalize_rule_structure(structure);
  structure.sort_unnestings();
  if (is_nil_structure(structure)) {
    if (is_only_rule)
      throw CompileError("Single rule is nil for predicate '" + structure.this_predicate_name +
                             "'. Recursion unfolding failed.",
                         text_of(rule, "full_text"));
    return std::string(kNil);
  }
  return structure.as_sql(translator, *b.dialect, program.flag_values);
}

}  // namespace

namespace {
std::string predicate_sql_text(BralixProgram& program, std::string_view predicate, bool top_level);
}  // namespace

std::string predicate_sql_ext(BralixProgram& program, std::string_view predicate, bool top_level) {
  Bralix& b = state(program);
  NestingGuard guard(b);
  // A predicate read within another whose rules took nothing from outside
  // (a table of facts) gives the same text again.
  if (top_level) return predicate_sql_text(program, predicate, true);
  if (auto it = b.self_contained_predicates.find(predicate); it != b.self_contained_predicates.end())
    return it->second;
  const uint64_t reads_before = b.outside_reads;
  const size_t aliases_before = program.names->aliases_given();
  std::string sql = predicate_sql_text(program, predicate, false);
  if (b.outside_reads == reads_before && program.names->aliases_given() == aliases_before)
    b.self_contained_predicates.emplace(std::string(predicate), sql);
  return sql;
}

namespace {

std::string predicate_sql_text(BralixProgram& program, std::string_view predicate, bool top_level) {
  Bralix& b = state(program);
  std::span<const Json* const> rules = program.rule_span(predicate);
  if (rules.empty())
    throw CompileError("No rules are defining '" + std::string(predicate) + "', but compilation was requested.");
  if (top_level) *program.names = NamesAllocator::with_custom_udfs(program.names->custom_udfs());
  std::string order = b.annotations.order_by_clause(predicate);
  std::string limit;
  if (auto n = b.annotations.limit_of(predicate)) limit = " LIMIT " + std::to_string(*n);
  if (rules.size() == 1) return single_rule_sql(program, *rules[0], nullptr, false, true) + order + limit;
  for (const Json* rule : rules)
    if (rule->has("distinct_denoted"))
      throw CompileError(
          "For distinct denoted predicates multiple rules are not currently supported. Consider taking union of "
          "bodies manually.",
          text_of(*rule, "full_text"));
  std::vector<std::string> pieces;
  pieces.reserve(rules.size());
  size_t size = 0;
  for (const Json* rule : rules) {
    std::string sql = single_rule_sql(program, *rule, nullptr, false, false);
    if (sql.rfind("/* nil */", 0) == 0) continue;
    pieces.push_back(indent2(sql));
    size += pieces.back().size() + 13;
  }
  if (pieces.empty()) throw CompileError("All disjuncts are nil for predicate '" + std::string(predicate) + "'.");
  std::string out;
  out.reserve(size + order.size() + limit.size() + 48);
  out += "SELECT * FROM (\n";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += " UNION ALL\n";
    out += '\n';
    out += pieces[i];
    out += '\n';
  }
  out += "\n) AS UNUSED_TABLE_NAME ";
  out += order;
  out += ' ';
  out += limit;
  return out;
}

}  // namespace

PredicatePlan predicate_plan(BralixProgram& program, std::string_view predicate, const Pagination& pagination,
                             const std::optional<std::string>& pattern) {
  auto b = std::make_unique<Bralix>();
  b->requested_predicate = std::string(predicate);
  b->owner_stack.push_back(std::string(predicate));
  b->annotations = program.annotations;
  b->dialect = dialects::get(program.annotations.engine);
  b->preamble = b->annotations.preamble();
  b->iterations = b->annotations.iterations();
  // The rules injected for an earlier predicate of this program read the
  // same for this one.
  if (program.nested_compiler) {
    b->injected_rules = std::move(program.nested_compiler->injected_rules);
    b->self_contained_sql = std::move(program.nested_compiler->self_contained_sql);
    b->self_contained_predicates = std::move(program.nested_compiler->self_contained_predicates);
  }
  program.nested_compiler = std::move(b);
  Bralix& st = *program.nested_compiler;

  std::string sql = predicate_sql_ext(program, predicate, true);
  std::string statement = sql;
  if (auto with = generate_with_clauses(program, predicate)) statement = *with + "\n" + sql;
  statement = use_flags_as_parameters(program, std::move(statement));

  if (pattern) {
    std::vector<const Json*> rules = program.rules_of(predicate);
    std::vector<std::string> columns;
    if (!rules.empty())
      if (const Json* record = rules[0]->at("head").get("record"))
        for (const Json& field : record->at("field_value").as_array()) {
          const Json& f = field.at("field");
          columns.push_back(f.is_int() ? "col" + std::to_string(f.as_int()) : std::string(f.as_str()));
        }
    if (columns.empty()) throw CompileError("No columns found for predicate '" + std::string(predicate) + "'.");
    std::string conditions;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) conditions += " OR ";
      conditions += st.dialect->regex_match_condition(st.dialect->string_cast(columns[i]), *pattern);
    }
    statement = "SELECT * FROM (\n" + strip_trailing_semicolons(std::move(statement)) + "\n) AS _searched\nWHERE " +
                conditions;
  }

  std::string clause;
  if (pagination.limit) {
    uint64_t limit = *pagination.limit;
    if (auto own = st.annotations.limit_of(predicate); own && *own >= 0 && static_cast<uint64_t>(*own) < limit)
      limit = static_cast<uint64_t>(*own);
    clause = "\nLIMIT " + std::to_string(limit);
  }
  if (pagination.offset && *pagination.offset != 0) {
    // SQLite accepts OFFSET only after a LIMIT; -1 means no limit there.
    if (clause.empty() && st.dialect->name() == "sqlite") clause = "\nLIMIT -1";
    clause += "\nOFFSET " + std::to_string(*pagination.offset);
  }
  if (!clause.empty())
    statement = "SELECT * FROM (\n" + strip_trailing_semicolons(std::move(statement)) + "\n) AS _paginated" + clause;

  PredicatePlan plan;
  plan.preamble = use_flags_as_parameters(program, st.preamble);
  if (st.dialect->name() == "psql") plan.record_types = record_type_definitions(program, *st.dialect, statement);
  plan.ground = st.ground_entries;
  plan.iterations = st.iterations;
  plan.statement = statement + ";";

  std::string text = plan.preamble + plan.record_types;
  if (!st.ground_statements.empty()) {
    for (size_t i = 0; i < st.ground_statements.size(); ++i) text += (i ? "\n\n" : "") + st.ground_statements[i];
    text += "\n\n";
  }
  text += plan.statement;
  plan.full_text = use_flags_as_parameters(program, std::move(text));
  return plan;
}

std::string formatted_predicate_sql_impl(BralixProgram& program, std::string_view predicate,
                                         const Pagination& pagination, const std::optional<std::string>& pattern) {
  return predicate_plan(program, predicate, pagination, pattern).full_text;
}

std::string UniverseSubqueryTranslator::translate_table(std::string_view predicate, const ExprTranslator&) {
  ++state(program_).outside_reads;
  return translate_table_in_context(program_, predicate, true);
}

std::string UniverseSubqueryTranslator::translate_rule(const Json& combine, const ExprTranslator& asking,
                                                       bool is_combine) {
  ++state(program_).outside_reads;
  return single_rule_sql(program_, combine, &asking.vocabulary(), is_combine, false);
}

void UniverseSubqueryTranslator::enter_recovering() { ++state(program_).recovering; }
void UniverseSubqueryTranslator::leave_recovering() { --state(program_).recovering; }

std::optional<std::string> UniverseSubqueryTranslator::combine_psql_type(const Json& combine) {
  ++state(program_).outside_reads;
  return compiler::combine_psql_type(program_, combine);
}

}  // namespace velorin::compiler
