// Record type declarations for PostgreSQL and the types of combine results.
#include "velorin/compiler/record_types.h"

#include <set>

#include "velorin/common/small_stack.h"
#include "velorin/compiler/exprs/expr_translator.h"
#include "velorin/compiler/exprs/type_view_adapter.h"
#include "velorin/compiler/program.h"
#include "velorin/compiler/rules/rule_structure.h"

namespace velorin::compiler {

using type_inference::Type;

namespace {

std::string type_name(const Type& type) { return dialects::record_type_name(type.to_string()); }

const Type* find_type(const RecordTypeRegistry& registry, std::string_view name) {
  for (const auto& [n, t] : registry)
    if (n == name) return &t;
  return nullptr;
}

void emit_record_type(const std::string& name, const RecordTypeRegistry& registry,
                      const dialects::Dialect& dialect, std::set<std::string>& emitted, std::string& out) {
  if (!emitted.insert(name).second) return;
  const Type* type = find_type(registry, name);
  if (!type) return;
  for (const auto& [field, field_type] : type->fields())
    if (field_type.is_record()) emit_record_type(type_name(field_type), registry, dialect, emitted, out);
  std::string fields;
  for (const auto& [field, field_type] : type->fields()) {  // the field map is ordered by name
    if (!fields.empty()) fields += ", ";
    fields += "\"" + field + "\" ";
    fields += field_type.is_record() ? type_name(field_type) : dialect.scalar_sql_type(TypeViewAdapter(field_type));
  }
  out += "DO $$ BEGIN if not exists (select 1 from pg_type where typname = '" + name + "') then create type " +
         name + " as (" + fields + "); end if; END $$;\n";
}

// The first predicate conjunct of the body that binds the variable, and the
// column it binds it to.
std::optional<std::pair<std::string, std::string>> binding_column(const Json& body, std::string_view variable) {
  const Json* conjunction = body.is_object() ? body.get("conjunction") : nullptr;
  if (!conjunction) return std::nullopt;
  for (const Json& conjunct : conjunction->at("conjunct").as_array()) {
    const Json* predicate = conjunct.get("predicate");
    if (!predicate) continue;
    const Json* record = predicate->get("record");
    if (!record) continue;
    for (const Json& field : record->at("field_value").as_array()) {
      const Json* value = field.at("value").get("expression");
      if (!value || !value->has("variable")) continue;
      const Json& name = value->at("variable").at("var_name");
      std::string var = name.is_int() ? std::to_string(name.as_int()) : std::string(name.as_str());
      if (var != variable) continue;
      const Json& f = field.at("field");
      return std::make_pair(std::string(predicate->at("predicate_name").as_str()),
                            f.is_int() ? "col" + std::to_string(f.as_int()) : std::string(f.as_str()));
    }
  }
  return std::nullopt;
}

Type expression_type(const BralixProgram& program, const Json* e, const Json& body) {
  if (!e || !e->is_object()) return Type::number();
  if (const Json* lit = e->get("literal")) {
    if (lit->has("the_string")) return Type::string();
    if (lit->has("the_number")) return Type::number();
    if (lit->has("the_bool")) return Type::boolean();
    return Type::number();
  }
  if (const Json* var = e->get("variable")) {
    const Json& name = var->at("var_name");
    std::string v = name.is_int() ? std::to_string(name.as_int()) : std::string(name.as_str());
    if (auto bound = binding_column(body, v)) {
      auto types = program.predicate_types.find(bound->first);
      if (types != program.predicate_types.end()) {
        auto column = types->second.find(bound->second);
        if (column != types->second.end()) return column->second;
      }
    }
    return Type::number();
  }
  if (const Json* call = e->get("call")) {
    std::string_view f = call->at("predicate_name").as_str();
    if (f == "++") return Type::string();
    static const std::set<std::string_view> kBool = {"==", "!=", "<=", ">=", "&&", "||",  "in",
                                                      "!",  "<",  ">",  "Like", "IsNull"};
    if (kBool.count(f)) return Type::boolean();
    return Type::number();
  }
  return Type::number();
}

}  // namespace

void register_record_type(const Type& type, RecordTypeRegistry& registry) {
  if (!type.is_record()) return;
  for (const auto& [field, field_type] : type.fields()) register_record_type(field_type, registry);
  std::string name = type_name(type);
  if (!find_type(registry, name)) registry.emplace_back(std::move(name), type);
}

void collect_record_types(const Json& root, RecordTypeRegistry& registry) {
  // Pre-order in key order, with an explicit stack (children pushed reversed).
  SmallStack<const Json*> stack{&root};
  while (!stack.empty()) {
    const Json* value = stack.back();
    stack.pop_back();
    if (value->is_array()) {
      const JsonArray& items = value->as_array();
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
    } else if (value->is_object()) {
      const Json* record = value->get("record");
      if (record && record->is_object()) {
        const Json* fields = record->get("field_value");
        if (fields && fields->is_array()) {
          bool named = true;
          for (const Json& f : fields->as_array())
            named = named && f.is_object() && f.get("field") && f.get("field")->is_string();
          if (named) register_record_type(record_literal_type(*value), registry);
        }
      }
      const auto& entries = value->as_object().entries();
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) stack.push_back(&it->second);
    }
  }
}

std::string record_type_definitions(const BralixProgram& program, const dialects::Dialect& dialect,
                                    std::string_view statement) {
  // Only types the statement casts to are declared, and every type name
  // starts with the prefix: a statement without a cast to one needs none, and
  // most need none, so the program's rules are not walked for it.
  std::string cast = "::" + std::string(dialects::kRecordTypePrefix);
  if (statement.find(cast) == std::string_view::npos) return {};
  if (!program.record_type_registry) {
    RecordTypeRegistry found;
    for (const auto& [name, rule] : program.named_rules) collect_record_types(*rule, found);
    program.record_type_registry = std::move(found);
  }
  const RecordTypeRegistry& registry = *program.record_type_registry;
  std::set<std::string> emitted;
  std::string out;
  for (const auto& [name, type] : registry)
    if (statement.find("::" + name) != std::string_view::npos) emit_record_type(name, registry, dialect, emitted, out);
  return out;
}

std::string type_to_psql(const Type& type) {
  switch (type.kind()) {
    case Type::Kind::String: return "text";
    case Type::Kind::Bool: return "bool";
    case Type::Kind::List: return type_to_psql(type.element()) + "[]";
    default: return "numeric";
  }
}

Type aggregation_result_type(const BralixProgram& program, std::string_view function, const Json* argument,
                             const Json& body) {
  if (function == "Avg" || function == "Agg+") return Type::number();
  if (function == "StringAgg") return Type::string();
  if (function == "Set" || function == "List" || function == "Array")
    return Type::list(expression_type(program, argument, body));
  return expression_type(program, argument, body);
}

std::optional<std::string> combine_psql_type(const BralixProgram& program, const Json& combine) {
  const Json* head = combine.get("head");
  const Json* record = head ? head->get("record") : nullptr;
  const Json* fields = record ? record->get("field_value") : nullptr;
  if (!fields || !fields->is_array()) return std::nullopt;
  static const Json kNoBody = Json::object();
  const Json* body = combine.get("body");
  for (const Json& field : fields->as_array()) {
    const Json* value = field.get("value");
    const Json* aggregation = value ? value->get("aggregation") : nullptr;
    if (!aggregation) continue;
    // Combines written in the program keep the operator/argument form; the
    // call of the aggregating function is the same either way.
    const Json expression = aggregation_expression(*aggregation);
    const Json* call = expression.is_object() ? expression.get("call") : nullptr;
    if (!call) return std::nullopt;
    const Json* name = call->get("predicate_name");
    const Json* args = call->get("record") ? call->at("record").get("field_value") : nullptr;
    if (!name || !name->is_string() || !args || !args->is_array() || args->as_array().empty()) return std::nullopt;
    const Json* first_value = args->as_array()[0].get("value");
    const Json* argument = first_value ? first_value->get("expression") : nullptr;
    if (!argument) return std::nullopt;
    return type_to_psql(aggregation_result_type(program, name->as_str(), argument, body ? *body : kNoBody));
  }
  return std::nullopt;
}

}  // namespace velorin::compiler
