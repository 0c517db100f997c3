// Call resolution: a call node is tried as a window function, If, a cast, a
// direct aggregate form, SqlExpr, FlagValue, an operator, a literal Format, a
// built-in function, another predicate's value, and last a user function.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/exprs/aggregate_forms.h"
#include "velorin/compiler/exprs/catalogue.h"
#include "velorin/compiler/exprs/expression_nodes.h"
#include "velorin/compiler/exprs/translation.h"

namespace velorin::compiler {

namespace {

// One argument of a call: positional ones carry their index.
struct Argument {
  const Json* field;
  const Json* expression;
  std::optional<int64_t> position;
};

// Positional arguments by index, then named ones in written order.
std::vector<Argument> arguments_of(const Json& call) {
  std::vector<Argument> arguments;
  const Json* record = call.get("record");
  if (record == nullptr) return arguments;
  const JsonArray& fields = record->at("field_value").as_array();
  arguments.reserve(fields.size());
  for (const Json& field : fields) {
    const Json& key = field.at("field");
    if (key.is_int()) arguments.push_back({&field, &field_expression(field), key.as_int()});
  }
  std::stable_sort(arguments.begin(), arguments.end(),
                   [](const Argument& a, const Argument& b) { return *a.position < *b.position; });
  for (const Json& field : fields) {
    if (!field.at("field").is_int()) arguments.push_back({&field, &field_expression(field), std::nullopt});
  }
  return arguments;
}

std::vector<Argument> positional_only(const std::vector<Argument>& arguments) {
  std::vector<Argument> positional;
  for (const Argument& argument : arguments) {
    if (argument.position) positional.push_back(argument);
  }
  return positional;
}

const Argument* argument_at(const std::vector<Argument>& arguments, int64_t position) {
  for (const Argument& argument : arguments) {
    if (argument.position == position) return &argument;
  }
  return nullptr;
}

struct WindowFunction {
  std::string_view name;
  size_t arity;
  std::string_view sql_template;
};

constexpr WindowFunction kWindowFunctions[] = {
    {"WindowSum", 4, "SUM({0}) OVER (PARTITION BY {1} ORDER BY {2} ROWS BETWEEN {3} PRECEDING AND CURRENT ROW)"},
    {"WindowMax", 4, "MAX({0}) OVER (PARTITION BY {1} ORDER BY {2} ROWS BETWEEN {3} PRECEDING AND CURRENT ROW)"},
    {"WindowMin", 4, "MIN({0}) OVER (PARTITION BY {1} ORDER BY {2} ROWS BETWEEN {3} PRECEDING AND CURRENT ROW)"},
    {"CumulativeSum", 3,
     "SUM({0}) OVER (PARTITION BY {1} ORDER BY {2} ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"},
    {"CumulativeMax", 3,
     "MAX({0}) OVER (PARTITION BY {1} ORDER BY {2} ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"},
    {"CumulativeMin", 3,
     "MIN({0}) OVER (PARTITION BY {1} ORDER BY {2} ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)"},
};

const WindowFunction* window_function(std::string_view name) {
  for (const WindowFunction& function : kWindowFunctions) {
    if (function.name == name) return &function;
  }
  return nullptr;
}

// The arg and value expressions of a record {arg: …, value: …}.
struct ArgValue {
  const Json* arg;
  const Json* value;
};

std::optional<ArgValue> arg_value_record(const Json& expression) {
  const JsonArray* fields = record_literal_fields(expression);
  if (fields == nullptr) return std::nullopt;
  ArgValue found{nullptr, nullptr};
  for (const Json& field : *fields) {
    if (found.arg == nullptr && field_is_named(field, "arg")) found.arg = &field_expression(field);
    if (found.value == nullptr && field_is_named(field, "value")) found.value = &field_expression(field);
  }
  if (found.arg == nullptr || found.value == nullptr) return std::nullopt;
  return found;
}

// Pieces for a template with "{i}" (i < positional.size()) and "{name}" (a
// named value) placeholders, found in one scan of the template; inserted
// texts are never rescanned, and anything else in braces stays as written.
void add_placeholder_pieces(std::vector<TextPiece>& pieces, std::string_view sql_template,
                            std::span<SqlText> positional, const JsonArray* named_fields, std::span<SqlText> named) {
  size_t start = 0;  // first byte not yet in a piece
  size_t i = 0;
  while (i < sql_template.size()) {
    if (sql_template[i] != '{') {
      ++i;
      continue;
    }
    size_t close = i + 1;
    while (close < sql_template.size() && sql_template[close] != '}' && sql_template[close] != '{') ++close;
    if (close == sql_template.size() || sql_template[close] != '}') {
      i = close;
      continue;
    }
    const std::string_view token = sql_template.substr(i + 1, close - i - 1);
    SqlText* value = nullptr;
    if (!token.empty() && token.size() < 10 &&
        std::all_of(token.begin(), token.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      const size_t index = std::stoul(std::string(token));
      if (index < positional.size()) value = &positional[index];
    } else if (named_fields != nullptr) {
      for (size_t j = 0; j < named_fields->size(); ++j) {
        if (field_is_named((*named_fields)[j], token)) {
          value = &named[j];
          break;
        }
      }
    }
    if (value == nullptr) {
      i = close + 1;
      continue;
    }
    if (i > start) pieces.push_back({sql_template.substr(start, i - start)});
    pieces.push_back({{}, value});
    i = close + 1;
    start = i;
  }
  if (start < sql_template.size()) pieces.push_back({sql_template.substr(start)});
}

std::string trim_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return std::string(text);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

void Translation::expand_call(const Json& call) {
  const std::string_view name = call.at("predicate_name").as_str();
  const std::vector<Argument> arguments = arguments_of(call);
  const size_t n = arguments.size();
  const ExprTranslator& t = translator_;
  const dialects::Dialect& dialect = t.dialect_;
  auto push_arguments = [this](const std::vector<Argument>& pushed) {
    for (size_t i = pushed.size(); i-- > 0;) push_expr(*pushed[i].expression);
  };

  // 1. Window functions take their arguments by position; a list literal as
  // partition or order is spelled out as the column list.
  if (const WindowFunction* window = window_function(name)) {
    if (n != window->arity) {
      throw CompileError(std::string(name) + " requires " + std::to_string(window->arity) + " arguments, got " +
                         std::to_string(n));
    }
    std::vector<const Json*> ordered;
    for (size_t i = 0; i < window->arity; ++i) {
      const Argument* argument = argument_at(arguments, static_cast<int64_t>(i));
      if (argument == nullptr) throw CompileError(std::string(name) + " missing argument " + std::to_string(i));
      ordered.push_back(argument->expression);
    }
    push_task(tasks::Window{window->sql_template, window->arity});
    for (size_t i = window->arity; i-- > 0;) {
      const Json* list = (i == 1 || i == 2) ? literal_of(*ordered[i], "the_list") : nullptr;
      if (list == nullptr) {
        push_expr(*ordered[i]);
        continue;
      }
      const Json* elements = list->is_object() ? list->get("element") : nullptr;
      const size_t count = elements != nullptr && elements->is_array() ? elements->as_array().size() : 0;
      push_task(tasks::JoinList{count});
      for (size_t j = count; j-- > 0;) push_expr(elements->as_array()[j]);
    }
    return;
  }

  // 2. If with three arguments; any other count meets the arity check of the
  // function table below.
  if (name == "If" && n == 3) {
    push_task(tasks::Call{"IF({0}, {1}, {2})", 3});
    push_arguments(arguments);
    return;
  }

  // 3. Casts to the type named by the second argument.
  if (name == "Cast" || name == "TryCast") {
    if (n != 2) throw CompileError(std::string(name) + " requires 2 arguments");
    push_task(tasks::Cast{name == "TryCast"});
    push_arguments(arguments);
    return;
  }

  // 4. Array, ArgMin and ArgMax over {arg:, value:}, possibly entangled with
  // an unnested variable, have per-engine direct forms.
  if (const std::optional<DirectAggregate> aggregate = direct_aggregate_of(name); aggregate && n == 1) {
    const Json& argument = *arguments[0].expression;
    std::optional<ArgValue> pair = arg_value_record(argument);
    const Json* entangled_with = nullptr;
    if (!pair) {
      const Json* inner = argument.is_object() ? argument.get("call") : nullptr;
      if (inner != nullptr && inner->is_object() && inner->at("predicate_name").is_string() &&
          inner->at("predicate_name").as_str() == "MagicalEntangle") {
        const std::vector<Argument> inner_arguments = arguments_of(*inner);
        const Argument* entangled = argument_at(inner_arguments, 0);
        const Argument* other = argument_at(inner_arguments, 1);
        if (entangled != nullptr && other != nullptr) {
          pair = arg_value_record(*entangled->expression);
          if (pair) entangled_with = other->expression;
        }
      }
    }
    if (pair) {
      const std::string_view engine = dialect.name();
      if (has_direct_aggregate_form(engine, *aggregate)) {
        // Only SQLite needs the entangling value: elsewhere it is dropped.
        const bool entangled = entangled_with != nullptr && engine == "sqlite";
        push_task(tasks::Aggregate{*aggregate, entangled});
        if (entangled) push_expr(*entangled_with);
        push_expr(*pair->value);
        push_expr(*pair->arg);
        return;
      }
      const std::vector<Argument> positional = positional_only(arguments);
      if (std::optional<std::string_view> sql_template = t.tables_->function_template(name)) {
        push_task(tasks::Call{*sql_template, positional.size()});
      } else {
        push_task(tasks::FunctionCall{name, positional.size(), false});
      }
      push_arguments(positional);
      return;
    }
  }

  // 5. Raw SQL: the template is the text of the first argument (a string
  // literal); further positional arguments fill {0}, {1}, …, and a record as
  // second argument fills {name} with its fields.
  if (name == "SqlExpr") {
    const std::vector<Argument> positional = positional_only(arguments);
    if (positional.empty()) throw CompileError("SqlExpr requires at least one positional argument");
    const Json* template_literal = string_literal_object(*positional[0].expression);
    if (template_literal == nullptr) throw CompileError("SqlExpr must have first argument be a string literal");
    const JsonArray* named = positional.size() > 1 ? record_literal_fields(*positional[1].expression) : nullptr;
    std::vector<Argument> values(positional.begin() + (named != nullptr ? 2 : 1), positional.end());
    push_task(tasks::SqlExpr{string_literal_text(*template_literal), values.size(), named});
    if (named != nullptr) {
      for (size_t j = named->size(); j-- > 0;) push_expr(field_expression((*named)[j]));
    }
    push_arguments(values);
    return;
  }

  // 6. The value of a program flag, as a string literal.
  if (name == "FlagValue") {
    if (n != 1) throw CompileError("FlagValue requires exactly 1 argument");
    const Json* flag_literal = string_literal_object(*arguments[0].expression);
    if (flag_literal == nullptr) throw CompileError("FlagValue argument must be a string literal");
    const std::string_view flag = string_literal_text(*flag_literal);
    auto it = t.flag_values_.find(flag);
    if (it == t.flag_values_.end()) throw CompileError("Undefined flag: " + std::string(flag));
    push_result(dialect.str_literal(it->second));
    return;
  }

  // 7. Operators. "In" is the condition rule translation writes for an
  // inclusion in a Container: it means the "in" operator.
  if (n == 2) {
    std::optional<std::string_view> sql_template = t.tables_->operator_template(name);
    if (!sql_template && name == "In") sql_template = t.tables_->operator_template("in");
    if (sql_template) {
      push_task(tasks::Infix{*sql_template});
      push_arguments(arguments);
      return;
    }
  }

  // 8. Engines without a format function get Format spelled out.
  if (name == "Format" && dialect.needs_literal_format()) {
    if (n == 0) throw CompileError("Format on this engine requires a literal format string");
    push_task(tasks::PrestoFormat{n});
    push_arguments(arguments);
    return;
  }

  // 9. Built-in functions.
  if (std::optional<std::string_view> sql_template = t.tables_->function_template(name)) {
    check_exact_arity(name, n);
    push_task(tasks::Call{*sql_template, n});
    push_arguments(arguments);
    return;
  }

  // 10. The value of another predicate, read from its table. A predicate the
  // program cannot produce falls through to user functions.
  if (t.subquery_translator_ != nullptr) {
    std::optional<std::string> table;
    try {
      const RecoveringScope recovering(*t.subquery_translator_);
      table = t.subquery_translator_->translate_table(name, t);
    } catch (const CompileError&) {
    }
    if (table) {
      std::vector<std::string> columns;
      columns.reserve(n);
      for (const Argument& argument : arguments) {
        // A named argument reads the column of its name.
        columns.push_back(argument.position ? "col" + std::to_string(*argument.position)
                                            : bralix_field_to_sql_field(argument.field->at("field").as_str()));
      }
      push_task(tasks::PredicateValue{std::move(*table), std::move(columns)});
      push_arguments(arguments);
      return;
    }
  }

  // 11. Functions of the database the program runs on.
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
    push_task(tasks::FunctionCall{name, n, true});
    push_arguments(arguments);
    return;
  }
  throw CompileError("Unknown function or predicate: " + std::string(name));
}

void Translation::finish(tasks::SqlExpr& task) {
  const size_t named = task.named != nullptr ? task.named->size() : 0;
  std::span<SqlText> values = top(task.positional + named);
  std::vector<TextPiece>& pieces = fresh_pieces();
  add_placeholder_pieces(pieces, task.sql_template, values.first(task.positional), task.named,
                         values.subspan(task.positional));
  replace_top(values.size(), pieces);
}

void Translation::finish(tasks::Cast& task) {
  std::span<SqlText> args = top(2);
  // The type is written as a string literal: drop its quotes.
  const std::string type = trim_all(trim_all(args[1].view(), '\''), '"');
  const TextPiece pieces[] = {{task.try_cast ? "TRY_CAST(" : "CAST("}, {{}, &args[0]}, {" AS "}, {type}, {")"}};
  replace_top(2, pieces);
}

void Translation::finish(tasks::FunctionCall& task) {
  std::span<SqlText> args = top(task.count);
  const std::string name = task.upper_case ? ascii_upper(task.name) : std::string(task.name);
  std::vector<TextPiece>& pieces = fresh_pieces();
  pieces.push_back({name});
  pieces.push_back({"("});
  pieces.reserve(2 * args.size() + 3);
  add_joined_pieces(pieces, args, ", ");
  pieces.push_back({")"});
  replace_top(task.count, pieces);
}

void Translation::finish(tasks::PredicateValue& task) {
  const size_t count = task.columns.size();
  std::span<SqlText> args = top(count);
  std::vector<TextPiece>& pieces = fresh_pieces();
  pieces.push_back({"(SELECT "});
  pieces.push_back({ExprTranslator::kValueColumn});
  pieces.push_back({" FROM "});
  pieces.push_back({task.table});
  for (size_t i = 0; i < count; ++i) {
    pieces.push_back({i == 0 ? " WHERE " : " AND "});
    pieces.push_back({task.columns[i]});
    pieces.push_back({" = "});
    pieces.push_back({{}, &args[i]});
  }
  pieces.push_back({")"});
  replace_top(count, pieces);
}

void Translation::finish(tasks::Window& task) {
  std::span<SqlText> args = top(task.count);
  std::vector<TextPiece>& pieces = fresh_pieces();
  add_placeholder_pieces(pieces, task.sql_template, args, nullptr, {});
  replace_top(task.count, pieces);
}

void Translation::finish(tasks::JoinList& task) {
  std::span<SqlText> items = top(task.count);
  std::vector<TextPiece>& pieces = fresh_pieces();
  add_joined_pieces(pieces, items, ", ");
  replace_top(task.count, pieces);
}

void Translation::finish(tasks::PrestoFormat& task) {
  std::span<SqlText> args = top(task.count);
  const std::string_view format = args[0].view();
  if (format.size() < 2 || format.front() != '\'' || format.back() != '\'') {
    throw CompileError("Format on this engine requires a literal format string");
  }
  // The literal's text, with doubled apostrophes undone, cut at every "%s".
  std::vector<std::string> texts(1);
  const std::string_view inside = format.substr(1, format.size() - 2);
  for (size_t i = 0; i < inside.size(); ++i) {
    if (inside.compare(i, 2, "''") == 0) {
      texts.back() += '\'';
      ++i;
    } else if (inside.compare(i, 2, "%s") == 0) {
      texts.emplace_back();
      ++i;
    } else {
      texts.back() += inside[i];
    }
  }
  for (const std::string& text : texts) {
    if (text.find('%') != std::string::npos) throw CompileError("Format on this engine supports only %s placeholders");
  }
  const size_t placeholders = texts.size() - 1;
  if (placeholders != task.count - 1) {
    throw CompileError("Format expects " + std::to_string(placeholders) + " argument(s) for its placeholders, got " +
                       std::to_string(task.count - 1));
  }
  const dialects::Dialect& dialect = translator_.dialect_;
  std::vector<std::string> literals;
  literals.reserve(texts.size());
  for (const std::string& text : texts) literals.push_back(text.empty() ? std::string() : dialect.str_literal(text));
  std::vector<TextPiece>& pieces = fresh_pieces();
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i].empty()) {
      if (!pieces.empty()) pieces.push_back({" || "});
      pieces.push_back({literals[i]});
    }
    if (i < placeholders) {
      if (!pieces.empty()) pieces.push_back({" || "});
      pieces.push_back({{}, &args[i + 1]});
    }
  }
  if (pieces.empty()) {
    replace_top(task.count, dialect.str_literal(""));
    return;
  }
  replace_top(task.count, pieces);
}

void Translation::finish(tasks::Aggregate& task) {
  const size_t count = task.entangled ? 3 : 2;
  std::span<SqlText> args = top(count);
  const std::string_view engine = translator_.dialect_.name();
  std::string text;
  if (task.entangled) {
    auto [arg, value] = sqlite_entangled_pair(args[0].view(), args[1].view(), args[2].view());
    text = direct_aggregate_form(engine, task.aggregate, arg, value);
  } else {
    text = direct_aggregate_form(engine, task.aggregate, args[0].view(), args[1].view());
  }
  replace_top(count, std::move(text));
}

}  // namespace velorin::compiler
