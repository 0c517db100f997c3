// The expression translator's entry points and the expression kinds other
// than calls: variables, literals, records, subscripts and implications.
#include "velorin/compiler/exprs/expr_translator.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/exprs/catalogue.h"
#include "velorin/compiler/exprs/expression_nodes.h"
#include "velorin/compiler/exprs/translation.h"
#include "velorin/compiler/exprs/type_view_adapter.h"

namespace velorin::compiler {

using type_inference::Type;

namespace {

// ["a", "b"]: names as they appear in messages.
template <typename Names>
std::string quoted_name_list(const Names& names) {
  std::string out = "[";
  bool first = true;
  for (std::string_view name : names) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += name;
    out += '"';
  }
  out += ']';
  return out;
}

std::string variable_name(const Json& variable) {
  const Json& name = variable.at("var_name");
  if (name.is_int()) return std::to_string(name.as_int());
  return std::string(name.as_str());
}

// Concatenation in one allocation (also keeps GCC's -Wrestrict false alarm
// on "literal" + std::string&& away).
std::string concat(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace

ExprTranslator::ExprTranslator(Vocabulary vocabulary, const dialects::Dialect& dialect, const FlagValues& flag_values)
    : vocabulary_(std::move(vocabulary)),
      dialect_(dialect),
      tables_(built_in_tables(dialect)),
      flag_values_(flag_values) {}

ExprTranslator::~ExprTranslator() = default;

std::string ExprTranslator::convert_to_sql(const Json& expression) const {
  Translation translation(*this);
  return translation.run(expression);
}

std::string ExprTranslator::convert_combine(const Json& combine) const {
  if (subquery_translator_ == nullptr) throw CompileError("Combine expressions require a subquery translator");
  std::string subquery = subquery_translator_->translate_rule(combine, *this, true);
  if (dialect_.name() == "psql") {
    if (std::optional<std::string> type = subquery_translator_->combine_psql_type(combine)) {
      return concat({"CAST((", subquery, ") AS ", *type, ")"});
    }
  }
  return concat({"(", subquery, ")"});
}

std::string ExprTranslator::convert_to_sql_for_group_by(const Json& expression) const {
  // Engines read a bare literal in GROUP BY as a column position or reject
  // it, so literals are turned into expressions.
  if (literal_of(expression, "the_string") != nullptr) return concat({"(", convert_to_sql(expression), " || '')"});
  if (literal_of(expression, "the_number") != nullptr) return concat({convert_to_sql(expression), " + 0"});
  return convert_to_sql(expression);
}

std::set<std::string> ExprTranslator::basis_functions(const dialects::Dialect& dialect) {
  return compiler::basis_functions(dialect);
}

namespace {
bool is_plain_field(std::string_view name) {
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!plain) return false;
  }
  return true;
}
}  // namespace

std::string bralix_field_to_sql_field(std::string_view name) {
  if (!is_plain_field(name)) return concat({"\"", name, "\""});
  return std::string(name);
}

void append_sql_field(std::string& out, std::string_view name) {
  if (is_plain_field(name)) {
    out += name;
    return;
  }
  out += '"';
  out += name;
  out += '"';
}

// --- The translation loop ---------------------------------------------------

std::string Translation::run(const Json& root) {
  push_expr(root);
  while (!tasks_.empty()) {
    // Taken off the stack first: finishing a task may push new ones.
    Task task = std::move(tasks_.back());
    tasks_.pop_back();
    std::visit([this](auto& pending) { finish(pending); }, task);
  }
  if (results_.empty()) return {};
  return std::move(results_.back()).release();
}

std::span<SqlText> Translation::top(size_t n) {
  if (results_.size() < n) throw InternalError("expression translation lost its operands");
  return std::span<SqlText>(results_).subspan(results_.size() - n);
}

void Translation::replace_top(size_t n, SqlText text) {
  results_.resize(results_.size() - n);
  results_.push_back(std::move(text));
}

void Translation::expand(const tasks::Expr& task) {
  const Json& node = *task.node;
  if (!node.is_object()) throw CompileError("Expected object expression, got: " + node.to_string_fmt(false));
  const ExprTranslator& t = translator_;

  if (const Json* variable = node.get("variable")) {
    std::string name = variable_name(*variable);
    auto it = t.vocabulary_.find(name);
    if (it == t.vocabulary_.end()) {
      std::vector<std::string_view> keys;
      keys.reserve(t.vocabulary_.size());
      for (const auto& entry : t.vocabulary_) keys.push_back(entry.first);
      throw CompileError("Undefined variable: " + name + " (vocab: " + quoted_name_list(keys) + ")", name);
    }
    push_result(it->second);
    return;
  }
  if (const Json* literal = node.get("literal")) {
    if (!literal->is_object()) throw CompileError("Unknown literal type");
    if (literal->has("the_record")) {
      expand_record(node, task.record_type);
    } else {
      expand_literal(*literal);
    }
    return;
  }
  if (node.has("record")) {
    expand_record(node, task.record_type);
    return;
  }
  if (const Json* subscript = node.get("subscript")) {
    expand_subscript(*subscript);
    return;
  }
  if (const Json* implication = node.get("implication")) {
    expand_implication(*implication);
    return;
  }
  if (const Json* call = node.get("call")) {
    expand_call(*call);
    return;
  }
  if (const Json* aggregation = node.get("aggregation")) {
    // The aggregation operator itself is applied by the SELECT assembly.
    const Json* aggregated = aggregation->is_object() ? aggregation->get("expression") : nullptr;
    if (aggregated == nullptr) aggregated = node.get("expression");
    if (aggregated == nullptr) throw InternalError("aggregation without an expression");
    push_expr(*aggregated);
    return;
  }
  if (const Json* combine = node.get("combine")) {
    push_result(t.convert_combine(*combine));
    return;
  }
  std::vector<std::string_view> keys;
  for (const auto& entry : node.as_object()) {
    if (entry.first != "expression_heritage" && entry.first != "type") keys.push_back(entry.first);
  }
  if (keys.empty()) throw CompileError("Empty expression");
  throw CompileError("Unknown expression type: " + quoted_name_list(keys));
}

std::optional<std::string> scalar_literal_sql(const Json& literal, const dialects::Dialect& dialect) {
  if (const Json* number = literal.get("the_number")) return number_literal_text(*number);
  if (const Json* text = literal.get("the_string")) return dialect.str_literal(string_literal_text(*text));
  if (const Json* boolean = literal.get("the_bool")) {
    const Json* value = boolean->is_object() ? boolean->get("the_bool") : boolean;
    const bool is_true = value != nullptr && ((value->is_string() && value->as_str() == "true") ||
                                              (value->is_bool() && value->as_bool()));
    return std::string(is_true ? "true" : "false");
  }
  if (literal.has("the_null")) return std::string("null");
  return std::nullopt;
}

void Translation::expand_literal(const Json& literal) {
  const dialects::Dialect& dialect = translator_.dialect_;
  if (std::optional<std::string> scalar = scalar_literal_sql(literal, dialect)) {
    push_result(std::move(*scalar));
  } else if (const Json* list = literal.get("the_list")) {
    const Json* elements = list->is_object() ? list->get("element") : nullptr;
    if (elements == nullptr || elements->is_null()) {
      push_result(dialect.empty_array_literal());
      return;
    }
    const JsonArray& items = elements->as_array();
    push_task(tasks::List{dialect.array_phrase(), items.size()});
    for (size_t i = items.size(); i-- > 0;) push_expr(items[i]);
  } else if (const Json* predicate = literal.get("the_predicate")) {
    push_result(dialect.predicate_literal(predicate->at("predicate_name").as_str()));
  } else if (const Json* symbol = literal.get("the_symbol")) {
    push_result(std::string(symbol->at("symbol").as_str()));
  } else {
    throw CompileError("Unknown literal type");
  }
}

void Translation::expand_record(const Json& node, const Type* known_type) {
  const JsonArray& fields = *record_literal_fields(node);
  // A nested record's type is part of its parent's guess; only the outermost
  // record of a literal is guessed here, so nesting costs linear time.
  Type type = known_type != nullptr && known_type->is_record() ? *known_type : record_literal_type(node);
  push_task(tasks::Record{&fields, type});
  const Type::Fields& field_types = type.fields();  // shared with the task just pushed
  for (size_t i = fields.size(); i-- > 0;) {
    const Json& value = field_expression(fields[i]);
    const Type* nested = nullptr;
    if (record_literal_fields(value) != nullptr) {
      auto it = field_types.find(field_name(fields[i]));
      if (it != field_types.end() && it->second.is_record()) nested = &it->second;
    }
    push_expr(value, nested);
  }
}

void Translation::expand_subscript(const Json& subscript) {
  const Json& record = subscript.at("record");
  const Json& field_node = subscript.at("subscript");
  std::optional<std::string> field;
  if (const Json* text = literal_of(field_node, "the_string")) {
    field = std::string(string_literal_text(*text));
  } else if (const Json* number = literal_of(field_node, "the_number")) {
    field = number_literal_text(*number);
  } else if (const Json* symbol = literal_of(field_node, "the_symbol")) {
    field = std::string(symbol->at("symbol").as_str());
  }
  if (field && push_subscript_into_implication(record, *field)) return;

  // A variable that stands for a bare table alias (no "." in its SQL) lets
  // engines tell a whole row from a column.
  bool bare_record = false;
  if (const Json* variable = record.is_object() ? record.get("variable") : nullptr) {
    auto it = translator_.vocabulary_.find(variable_name(*variable));
    bare_record = it != translator_.vocabulary_.end() && it->second.find('.') == std::string::npos;
  }
  const bool computed = !field.has_value();
  push_task(tasks::Subscript{computed ? std::string() : std::move(*field), computed, bare_record});
  if (computed) push_expr(field_node);
  push_expr(record);
}

bool Translation::push_subscript_into_implication(const Json& record, std::string_view field) {
  const Json* implication = record.is_object() ? record.get("implication") : nullptr;
  if (implication == nullptr) return false;
  // (if c then {a: x} else {a: y}).a is (if c then x else y): every branch
  // must be a record literal that has the field.
  auto field_of_branch = [field](const Json& branch) -> const Json* {
    const JsonArray* fields = record_literal_fields(branch);
    if (fields == nullptr) return nullptr;
    for (const Json& candidate : *fields) {
      if (field_is_named(candidate, field)) return &field_expression(candidate);
    }
    return nullptr;
  };
  const JsonArray& if_then = implication->at("if_then").as_array();
  const Json* otherwise = implication->get("otherwise");
  if (otherwise != nullptr && otherwise->is_null()) otherwise = nullptr;
  std::vector<const Json*> values;
  values.reserve(if_then.size());
  for (const Json& pair : if_then) {
    const Json* value = field_of_branch(pair.at("consequence"));
    if (value == nullptr) return false;
    values.push_back(value);
  }
  const Json* otherwise_value = nullptr;
  if (otherwise != nullptr) {
    otherwise_value = field_of_branch(*otherwise);
    if (otherwise_value == nullptr) return false;
  }
  push_task(tasks::Implication{if_then.size(), otherwise_value != nullptr});
  if (otherwise_value != nullptr) push_expr(*otherwise_value);
  for (size_t i = if_then.size(); i-- > 0;) {
    push_expr(*values[i]);
    push_expr(if_then[i].at("condition"));
  }
  return true;
}

void Translation::expand_implication(const Json& implication) {
  const JsonArray& if_then = implication.at("if_then").as_array();
  const Json* otherwise = implication.get("otherwise");
  const bool has_else = otherwise != nullptr && !otherwise->is_null();
  push_task(tasks::Implication{if_then.size(), has_else});
  if (has_else) push_expr(*otherwise);
  for (size_t i = if_then.size(); i-- > 0;) {
    push_expr(if_then[i].at("consequence"));
    push_expr(if_then[i].at("condition"));
  }
}

// --- Finishing the structural tasks ------------------------------------------

void add_sequential_pieces(std::vector<TextPiece>& pieces, std::string_view sql_template, std::span<SqlText> args) {
  size_t next = 0;
  size_t start = 0;
  for (size_t i = 0; i + 1 < sql_template.size(); ++i) {
    if (sql_template[i] != '%' || sql_template[i + 1] != 's' || next == args.size()) continue;
    if (i > start) pieces.push_back({sql_template.substr(start, i - start)});
    pieces.push_back({{}, &args[next++]});
    start = i + 2;
    ++i;
  }
  if (start < sql_template.size()) pieces.push_back({sql_template.substr(start)});
}

void add_joined_pieces(std::vector<TextPiece>& pieces, std::span<SqlText> items, std::string_view separator) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) pieces.push_back({separator});
    pieces.push_back({{}, &items[i]});
  }
}

namespace {

// Only "%s" placeholders, filled in order; templates with "{…}" placeholders
// and the single-"%s" join rule go to the catalogue's filler.
bool fills_sequentially(std::string_view sql_template, size_t arg_count) {
  if (sql_template.find('{') != std::string_view::npos) return false;
  size_t placeholders = 0;
  for (size_t i = sql_template.find("%s"); i != std::string_view::npos; i = sql_template.find("%s", i + 2)) {
    ++placeholders;
  }
  return !(placeholders == 1 && arg_count >= 2);
}

std::vector<std::string_view> views_of(std::span<SqlText> texts) {
  std::vector<std::string_view> views;
  views.reserve(texts.size());
  for (const SqlText& text : texts) views.push_back(text.view());
  return views;
}

}  // namespace

void Translation::finish(tasks::Call& task) {
  std::span<SqlText> args = top(task.count);
  if (!fills_sequentially(task.sql_template, args.size())) {
    const std::vector<std::string_view> views = views_of(args);
    replace_top(task.count, apply_template(task.sql_template, std::span<const std::string_view>(views)));
    return;
  }
  std::vector<TextPiece>& pieces = fresh_pieces();
  add_sequential_pieces(pieces, task.sql_template, args);
  replace_top(task.count, pieces);
}

void Translation::finish(tasks::Infix& task) {
  std::span<SqlText> args = top(2);
  if (!fills_sequentially(task.sql_template, 2)) {
    replace_top(2, apply_operator_template(task.sql_template, args[0].view(), args[1].view()));
    return;
  }
  std::vector<TextPiece>& pieces = fresh_pieces();
  pieces.push_back({"("});
  add_sequential_pieces(pieces, task.sql_template, args);
  pieces.push_back({")"});
  replace_top(2, pieces);
}

void Translation::finish(tasks::List& task) {
  if (task.count == 0) {
    push_result(translator_.dialect_.empty_array_literal());
    return;
  }
  std::span<SqlText> elements = top(task.count);
  const std::string_view phrase = task.phrase;
  std::vector<TextPiece>& pieces = fresh_pieces();
  pieces.reserve(2 * elements.size() + 2);
  if (phrase.find("%s") != std::string_view::npos) {
    // Phrases hold one "%s"; should one hold more, the elements are written
    // once per placeholder.
    size_t start = 0;
    for (size_t at = phrase.find("%s"); at != std::string_view::npos; at = phrase.find("%s", start)) {
      pieces.push_back({phrase.substr(start, at - start)});
      add_joined_pieces(pieces, elements, ", ");
      start = at + 2;
    }
    pieces.push_back({phrase.substr(start)});
  } else {
    pieces.push_back({phrase.empty() ? std::string_view("[") : phrase});
    if (!phrase.empty()) pieces.push_back({"("});
    add_joined_pieces(pieces, elements, ", ");
    pieces.push_back({phrase.empty() ? "]" : ")"});
  }
  replace_top(task.count, pieces);
}

void Translation::finish(tasks::Record& task) {
  const JsonArray& fields = *task.fields;
  std::span<SqlText> values = top(fields.size());
  const Type::Fields& field_types = task.type.fields();
  std::vector<TypeViewAdapter> types;
  types.reserve(fields.size());  // no reallocation: RecordField points into it
  std::vector<dialects::RecordField> record;
  record.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string name = field_name(fields[i]);
    auto it = field_types.find(name);
    types.emplace_back(it != field_types.end() ? it->second : Type::string());
    record.push_back(dialects::RecordField{std::move(name), std::move(values[i]).release(), &types.back()});
  }
  std::string text = translator_.dialect_.record_literal(record);
  replace_top(fields.size(), std::move(text));
}

void Translation::finish(tasks::Subscript& task) {
  const size_t count = task.computed ? 2 : 1;
  std::span<SqlText> operands = top(count);
  std::string text = translator_.dialect_.subscript(
      operands[0].view(), task.computed ? operands[1].view() : std::string_view(task.field), task.bare_record);
  replace_top(count, std::move(text));
}

void Translation::finish(tasks::Implication& task) {
  const size_t count = 2 * task.pairs + (task.has_else ? 1 : 0);
  std::span<SqlText> parts = top(count);
  std::vector<TextPiece>& pieces = fresh_pieces();
  pieces.push_back({"CASE"});
  pieces.reserve(2 * count + 2);
  for (size_t i = 0; i < task.pairs; ++i) {
    pieces.push_back({" WHEN "});
    pieces.push_back({{}, &parts[2 * i]});
    pieces.push_back({" THEN "});
    pieces.push_back({{}, &parts[2 * i + 1]});
  }
  if (task.has_else) {
    pieces.push_back({" ELSE "});
    pieces.push_back({{}, &parts[count - 1]});
  }
  pieces.push_back({" END"});
  replace_top(count, pieces);
}

}  // namespace velorin::compiler
