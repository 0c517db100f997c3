// Reading annotation rules and answering questions about them.
#include "velorin/compiler/annotations.h"

#include <array>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/types/tree_keys.h"

namespace velorin::compiler {

namespace {

constexpr std::array<std::string_view, 18> kAllowed = {
    "@Limit",        "@OrderBy", "@Ground",          "@Flag",    "@DefineFlag",     "@NoInject",
    "@Make",         "@CompileAsTvf", "@With",       "@NoWith",  "@CompileAsUdf",   "@ResetFlagValue",
    "@Dataset",      "@AttachDatabase", "@Engine",   "@Recursive", "@Iteration",    "@BareAggregation"};

constexpr const char* kUnknownAnnotation =
    "Only @Limit, @OrderBy, @Ground, @Flag, @DefineFlag, @NoInject, @Make, @CompileAsTvf, @With, @NoWith, "
    "@CompileAsUdf, @ResetFlagValue, @Dataset, @AttachDatabase, @Engine, @Recursive, @Iteration and "
    "@BareAggregation special predicates are allowed.";

constexpr const char* kHome = "bralix_home";

using Args = std::vector<std::pair<std::string, const Json*>>;

const Json* arg(const Args& args, std::string_view name) {
  for (const auto& [k, v] : args)
    if (k == name) return v;
  return nullptr;
}

std::optional<std::string> pred_arg(const Args& args, std::string_view name) {
  const Json* v = arg(args, name);
  return v ? extract_predicate_name(*v) : std::nullopt;
}

std::optional<std::string> text_arg(const Args& args, std::string_view name) {
  const Json* v = arg(args, name);
  return v ? extract_string_literal(*v) : std::nullopt;
}

// A boolean setting: a plain Bool, or a boolean literal as the parser writes it.
std::optional<bool> as_boolean(const Json& v) {
  if (v.is_bool()) return v.as_bool();
  if (!v.is_object()) return std::nullopt;
  const Json* lit = v.get("literal");
  if (!lit || !lit->is_object()) return std::nullopt;
  const Json* b = lit->get("the_bool");
  if (!b || !b->is_object()) return std::nullopt;
  const Json* t = b->get("the_bool");
  if (!t || !t->is_string()) return std::nullopt;
  return t->as_str() == "true";
}

// The digits of a number literal (or of an object holding "number" directly).
std::optional<std::string_view> number_text(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const Json* n = v.get("number");
  if (!n) {
    const Json* lit = v.get("literal");
    if (!lit || !lit->is_object()) return std::nullopt;
    const Json* num = lit->get("the_number");
    if (!num || !num->is_object()) return std::nullopt;
    n = num->get("number");
  }
  if (!n || !n->is_string()) return std::nullopt;
  return n->as_str();
}

std::optional<int64_t> integer_value(const Json& v) {
  if (v.is_int()) return v.as_int();
  if (auto text = number_text(v)) return parse_i64(*text);
  return std::nullopt;
}

std::string_view head_name(const Json& rule) {
  return required(rule, "head", "predicate_name").as_str();
}

std::string full_text(const Json& rule) {
  const Json* t = rule.as_object().find("full_text");
  return t && t->is_string() ? std::string(t->as_str()) : std::string();
}

}  // namespace

std::optional<int64_t> parse_i64(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate negatively so INT64_MIN parses.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

std::vector<std::pair<std::string, const Json*>> field_values(const Json& head) {
  std::vector<std::pair<std::string, const Json*>> out;
  const Json* record = head.as_object().find("record");
  if (!record) return out;
  const JsonArray& fields = record->as_object().at("field_value").as_array();
  out.reserve(fields.size());
  for (const Json& f : fields) {
    const Json& field = f.at("field");
    std::string name = field.is_int() ? std::to_string(field.as_int()) : std::string(field.as_str());
    const Json& value = f.at("value");
    const Json* expression = value.is_object() ? value.get("expression") : nullptr;
    out.emplace_back(std::move(name), expression ? expression : &value);
  }
  return out;
}

std::optional<std::string> extract_predicate_name(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  if (const Json* var = e.get("variable")) {
    const Json& name = var->at("var_name");
    if (name.is_int()) return std::to_string(name.as_int());
    return std::string(name.as_str());
  }
  if (const Json* lit = e.get("literal"); lit && lit->is_object()) {
    if (const Json* p = lit->get("the_predicate"); p && p->is_object()) {
      if (const Json* n = p->get("predicate_name"); n && n->is_string()) return std::string(n->as_str());
    }
  }
  return std::nullopt;
}

std::optional<std::string> extract_string_literal(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  const Json* lit = e.get("literal");
  if (!lit || !lit->is_object()) return std::nullopt;
  const Json* s = lit->get("the_string");
  if (!s || !s->is_object()) return std::nullopt;
  const Json* t = s->get("the_string");
  if (!t || !t->is_string()) return std::nullopt;
  return std::string(t->as_str());
}

Annotations Annotations::extract(const JsonArray& rules) {
  std::vector<const Json*> pointers;
  pointers.reserve(rules.size());
  for (const Json& rule : rules) pointers.push_back(&rule);
  return extract(pointers);
}

Annotations Annotations::extract(const std::vector<const Json*>& rules) {
  Annotations a;
  std::map<std::string, std::string> defines, resets;
  // The annotation rules with their arguments, read once for both passes.
  struct Read {
    std::string_view name;
    std::vector<std::pair<std::string, const Json*>> args;
  };
  std::vector<Read> annotations;
  for (const Json* rule_pointer : rules) {
    const Json& rule = *rule_pointer;
    std::string_view name = head_name(rule);
    if (name.empty() || name[0] != '@') continue;
    bool known = false;
    for (std::string_view allowed : kAllowed) known = known || allowed == name;
    if (!known) throw CompileError(kUnknownAnnotation, full_text(rule));
    annotations.push_back(Read{name, field_values(rule.at("head"))});
    const auto& args = annotations.back().args;
    if (name == "@Engine") {
      for (const auto& [k, v] : args) {
        if (k == "0") {
          if (auto e = extract_string_literal(*v)) a.engine = *e;
        } else {
          a.engine_settings[k] = *v;
        }
      }
    } else if (name == "@DefineFlag") {
      if (auto flag = text_arg(args, "0")) defines.emplace(*flag, text_arg(args, "1").value_or(""));
    } else if (name == "@ResetFlagValue") {
      if (auto flag = text_arg(args, "0")) resets[*flag] = text_arg(args, "1").value_or("");
    }
  }
  for (auto& [k, v] : defines) a.flag_values[k] = v;
  for (auto& [k, v] : resets) a.flag_values[k] = v;

  for (const auto& [name, args] : annotations) {
    if (name == "@Dataset") {
      if (auto d = text_arg(args, "0")) {
        a.dataset_name = *d;
      } else if (auto p = pred_arg(args, "0")) {
        a.dataset_name = *p;
      }
      continue;
    }
    std::optional<std::string> p = pred_arg(args, "0");
    if (!p) continue;
    if (name == "@With" || name == "@NoWith") {
      a.predicate_annotations[*p]["with"] = Json(name == "@With");
    } else if (name == "@NoInject") {
      a.predicate_annotations[*p]["no_inject"] = Json(true);
    } else if (name == "@Limit") {
      if (const Json* limit = arg(args, "1")) a.predicate_annotations[*p]["limit"] = *limit;
    } else if (name == "@OrderBy") {
      Json order = Json::array();
      for (const auto& [k, v] : args)
        if (k != "0") order.push(*v);
      a.predicate_annotations[*p]["order_by"] = std::move(order);
    } else if (name == "@Ground") {
      auto& settings = a.predicate_annotations[*p];
      settings["ground"] = Json(pred_arg(args, "1").value_or(*p));
      if (const Json* o = arg(args, "overwrite")) settings["ground_overwrite"] = *o;
      if (const Json* c = arg(args, "copy_to_file")) settings["ground_copy_to_file"] = *c;
    } else if (name == "@Iteration") {
      auto& settings = a.predicate_annotations["@Iteration_" + *p];
      for (const auto& [k, v] : args)
        if (k != "0") settings[k] = *v;
    } else if (name == "@CompileAsUdf") {
      a.udf_predicates.insert(*p);
    } else if (name == "@CompileAsTvf") {
      std::vector<std::string> tables;
      if (const Json* list = arg(args, "1"); list && list->is_array())
        for (const Json& e : list->as_array())
          if (auto t = extract_predicate_name(e)) tables.push_back(*t);
      a.tvf_predicates[*p] = std::move(tables);
    } else if (name == "@AttachDatabase") {
      if (auto file = text_arg(args, "1")) a.attached_databases[*p] = *file;
    } else if (name == "@BareAggregation") {
      if (auto semigroup = pred_arg(args, "semigroup")) a.bare_aggregations[*p] = *semigroup;
    }
  }
  return a;
}

const std::map<std::string, Json>* Annotations::settings_of(std::string_view predicate) const {
  auto it = predicate_annotations.find(predicate);
  return it == predicate_annotations.end() ? nullptr : &it->second;
}

namespace {
const Json* setting(const Annotations& a, std::string_view predicate, const char* key) {
  const auto* s = a.settings_of(predicate);
  if (!s) return nullptr;
  auto it = s->find(key);
  return it == s->end() ? nullptr : &it->second;
}
}  // namespace

std::optional<int64_t> Annotations::limit_of(std::string_view predicate) const {
  const Json* v = setting(*this, predicate, "limit");
  if (!v) return std::nullopt;
  return integer_value(*v);
}

std::optional<std::vector<std::string>> Annotations::order_by(std::string_view predicate) const {
  const Json* v = setting(*this, predicate, "order_by");
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : v->as_array()) {
    if (auto p = extract_predicate_name(e)) {
      out.push_back(*p);
    } else if (auto s = extract_string_literal(e)) {
      out.push_back(*s);
    }
  }
  return out;
}

std::string Annotations::order_by_clause(std::string_view predicate) const {
  auto order = order_by(predicate);
  if (!order || order->empty()) return "";
  std::vector<std::string> parts;
  for (size_t i = 0; i < order->size(); ++i) {
    if ((*order)[i] == "DESC") continue;
    bool desc = i + 1 < order->size() && (*order)[i + 1] == "DESC";
    parts.push_back((*order)[i] + (desc ? " DESC" : ""));
  }
  std::string clause = " ORDER BY ";
  for (size_t i = 0; i < parts.size(); ++i) clause += (i ? ", " : "") + parts[i];
  return clause;
}

std::string Annotations::dataset() const {
  if (dataset_name) return *dataset_name;
  if (engine == "psql" || engine == "duckdb") return kHome;
  if (engine == "sqlite" && attached_databases.count(kHome)) return kHome;
  return "bralix_test";
}

std::optional<Ground> Annotations::ground(std::string_view predicate) const {
  const Json* g = setting(*this, predicate, "ground");
  if (!g) return std::nullopt;
  std::string t(g->as_str());
  bool own = t == predicate;
  if (!own) {
    const Json* other = setting(*this, t, "ground");
    own = other && other->as_str() == t;
  }
  Ground result;
  result.table_name = own ? dataset() + "." + t : t;
  if (const Json* o = setting(*this, predicate, "ground_overwrite")) {
    if (auto b = as_boolean(*o)) {
      result.overwrite = *b;
    } else if (auto s = extract_string_literal(*o)) {
      result.overwrite = *s != "false";
    }
  }
  if (const Json* c = setting(*this, predicate, "ground_copy_to_file")) result.copy_to_file = extract_string_literal(*c);
  return result;
}

bool Annotations::ok_injection(std::string_view predicate) const {
  if (order_by(predicate) || limit_of(predicate) || ground(predicate)) return false;
  if (const Json* n = setting(*this, predicate, "no_inject"); n && n->is_bool() && n->as_bool()) return false;
  if (const Json* w = setting(*this, predicate, "with"); w && w->is_bool()) return !w->as_bool();
  return true;
}

bool Annotations::use_with(std::string_view predicate) const {
  const Json* w = setting(*this, predicate, "with");
  return w && w->is_bool() ? w->as_bool() : true;
}

bool Annotations::should_typecheck() const {
  auto it = engine_settings.find("type_checking");
  if (it == engine_settings.end()) return true;
  return as_boolean(it->second).value_or(true);
}

namespace {
// The names of an iteration's "predicates": a list literal of predicate
// references, a single reference, or a plain array of nodes naming one.
std::vector<std::string> iteration_predicates(const Json& v) {
  std::vector<std::string> out;
  auto name_of = [](const Json& e) -> std::optional<std::string> {
    if (!e.is_object()) return std::nullopt;
    if (const Json* n = e.get("predicate_name"); n && n->is_string()) return std::string(n->as_str());
    return extract_predicate_name(e);
  };
  if (v.is_array()) {
    for (const Json& e : v.as_array())
      if (auto n = name_of(e)) out.push_back(*n);
    return out;
  }
  if (!v.is_object()) return out;
  const Json* list = v.get("the_list");
  if (!list)
    if (const Json* lit = v.get("literal"); lit && lit->is_object()) list = lit->get("the_list");
  if (list && list->is_object()) {
    for (const Json& e : list->at("element").as_array())
      if (auto n = extract_predicate_name(e)) out.push_back(*n);
    return out;
  }
  if (auto n = name_of(v)) out.push_back(*n);
  return out;
}
}  // namespace

std::map<std::string, IterationDef> Annotations::iterations() const {
  std::map<std::string, IterationDef> out;
  constexpr std::string_view kPrefix = "@Iteration_";
  for (const auto& [key, settings] : predicate_annotations) {
    if (key.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    std::string name = key.substr(kPrefix.size());
    auto predicates = settings.find("predicates");
    if (predicates == settings.end()) throw CompileError("Iteration must specify list of predicates.", name);
    auto repetitions = settings.find("repetitions");
    if (repetitions == settings.end()) throw CompileError("Iteration must specify number of repetitions.", name);
    IterationDef def;
    def.predicates = iteration_predicates(predicates->second);
    def.repetitions = integer_value(repetitions->second).value_or(10);
    if (auto stop = settings.find("stop_signal"); stop != settings.end()) {
      const Json& s = stop->second;
      s.as_object();  // must be an object
      if (const Json* n = s.get("predicate_name"); n && n->is_string()) {
        def.stop_signal = std::string(n->as_str());
      } else {
        def.stop_signal = extract_predicate_name(s);
      }
    }
    out.emplace(std::move(name), std::move(def));
  }
  return out;
}

std::string Annotations::preamble() const {
  std::vector<std::pair<std::string, std::string>> attachments(attached_databases.begin(), attached_databases.end());
  if (engine == "sqlite" && !attached_databases.count("bralix_test")) {
    bool any_ground = false;
    for (const auto& [p, settings] : predicate_annotations) any_ground = any_ground || settings.count("ground");
    if (any_ground) attachments.emplace_back("bralix_test", ":memory:");
  }
  std::string out;
  if (!attachments.empty()) {
    std::vector<std::string> lines;
    for (const auto& [name, file] : attachments) {
      if (engine == "duckdb") lines.push_back("DETACH DATABASE IF EXISTS " + name + ";");
      bool sqlite_file = file.size() >= 7 && file.compare(file.size() - 7, 7, ".sqlite") == 0;
      std::string suffix = engine == "duckdb" && sqlite_file ? " (TYPE SQLITE)" : "";
      lines.push_back("ATTACH DATABASE '" + file + "' AS " + name + suffix + ";");
    }
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    out += "\n\n";
  }
  if (engine == "psql") {
    out += "-- Initializing PostgreSQL environment.\nset client_min_messages to warning;\ncreate schema if not exists ";
    out += kHome;
    out +=
        ";\n-- Empty bralix type: bralixrecord893574736;\nDO $$ BEGIN if not exists (select 'I(am) :- I(think)' from "
        "pg_type where typname = 'bralixrecord893574736') then create type bralixrecord893574736 as (nirvana "
        "numeric); end if; END $$;\n\n";
  } else if (engine == "duckdb") {
    out += "-- Initializing DuckDB environment.\n";
    if (attached_databases.count(kHome)) {
      out += std::string("-- ") + kHome + " attached by user.\n";
    } else {
      out += std::string("create schema if not exists ") + kHome + ";\n";
    }
    out +=
        "-- Empty record, has to have a field by DuckDB syntax.\ndrop type if exists bralixrecord893574736 cascade; "
        "create type bralixrecord893574736 as struct(nirvana numeric);\n";
    auto md = engine_settings.find("motherduck");
    if (md != engine_settings.end() && !md->second.is_null()) {
      out += "\n";
    } else {
      out += "create sequence if not exists eternal_logical_sequence;\n\n";
    }
    if (auto threads = engine_settings.find("threads"); threads != engine_settings.end()) {
      std::optional<int64_t> n;
      // A number written as a number literal counts as well as a text.
      if (auto text = extract_string_literal(threads->second)) {
        n = parse_i64(*text);
      } else {
        n = integer_value(threads->second);
      }
      if (n) out += "set threads to " + std::to_string(*n) + ";\n";
    }
  }
  return out;
}

}  // namespace velorin::compiler
