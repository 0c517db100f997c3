// Writing the SELECT of a rule, and the combine rewrites.
#include "velorin/compiler/rules/select.h"

#include <algorithm>
#include <array>
#include <optional>

#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/rules/rule_structure.h"

namespace velorin::compiler {

namespace {

// The size pass counts one separator per item, one more than is written, so the single reservation
// covers the whole result. An empty list gives an empty string, and one item comes back with no
// separator: {"a", "b"} with ", " gives "a, b".
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  size_t size = 0;
  for (const std::string& item : items) size += item.size() + separator.size();
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Fills "{0}" and "{1}" in one pass over the template, so that text put in
// for one placeholder is never searched for the other.
std::string fill_unnest_phrase(std::string_view phrase, std::string_view list, std::string_view name) {
  // A phrase such as "UNNEST({0}) AS {1}" with list "[1, 2]" and name "x" becomes "UNNEST([1, 2])
  // AS x". Comparing three characters near the end of the phrase is fine, since compare cuts the
  // range at the end and the shorter piece is simply unequal.
  std::string out;
  size_t i = 0;
  while (i < phrase.size()) {
    if (phrase.compare(i, 3, "{0}") == 0) {
      out += list;
      i += 3;
    } else if (phrase.compare(i, 3, "{1}") == 0) {
      out += name;
      i += 3;
    } else {
      out += phrase[i++];
    }
  }
  return out;
}

// True only for a call whose predicate name is exactly "~". Each lookup hands null on to the next
// test, so a constraint of another shape counts as an ordinary condition. as_sql leaves silent
// conditions out of WHERE.
bool is_silent_condition(const Json& constraint) {
  const Json* call = constraint.is_object() ? constraint.get("call") : nullptr;
  const Json* name = call != nullptr && call->is_object() ? call->get("predicate_name") : nullptr;
  return name != nullptr && name->is_string() && name->as_str() == "~";
}

// The length test has to come first: for a text shorter than the suffix the unsigned subtraction
// would wrap around, and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string indent2(std::string_view text) {
  // Counting the lines first makes the reservation exact: "a\nb" has 3 characters and 2 lines, so
  // 3 + 2 * 2 = 7, the length of "  a\n  b".
  size_t lines = 1;
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) ++lines;
  std::string out;
  out.reserve(text.size() + 2 * lines);
  // Line by line: each line's text is copied in one piece.
  for (size_t start = 0;;) {
    out += "  ";
    const size_t end = text.find('\n', start);
    // The last piece ends the loop even when it is empty. For "a\n", start is then 2, the size of
    // the text, so the append adds nothing and the result is "  a\n  ".
    if (end == std::string_view::npos) {
      out.append(text, start);
      return out;
    }
    out.append(text, start, end + 1 - start);
    start = end + 1;
  }
}

namespace {

// One output column: its expression's SQL, named unless it is a whole row.
std::string named_item(std::string sql, std::string_view column) {
  // A star stands for many columns, and SQL gives it no single alias. The test on the text catches
  // expressions that themselves turn into a whole row, such as "t.*", whatever column they are
  // written for.
  if (column != "*" && !ends_with(sql, ".*")) {
    sql += " AS ";
    append_sql_field(sql, column);
  }
  return sql;
}

std::string select_item(const ExprTranslator& translator, std::string_view column, const Json& expression) {
  return named_item(translator.convert_to_sql(expression), column);
}

// Both ways of writing a rule end here, literal_row_sql and as_sql, which keeps their layout the
// same. Items "a" and "b" give "SELECT\n  a,\n  b" without a final line break, so what as_sql
// appends has to start with one.
std::string select_clause(const std::vector<std::string>& items) {
  size_t size = 7;
  for (const std::string& item : items) size += item.size() + 4;
  std::string out;
  out.reserve(size + 64);
  out += "SELECT\n";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",\n";
    out += "  ";
    out += items[i];
  }
  return out;
}

// The values of an object whose every key is one of `keys`, each at its
// key's place (null for a key it lacks); nothing for any other node. One
// look at each entry, instead of a check of the keys and a lookup of each.
template <size_t N>
std::optional<std::array<const Json*, N>> entries_among(const Json& node, const std::array<std::string_view, N>& keys) {
  if (!node.is_object()) return std::nullopt;
  std::array<const Json*, N> found{};
  for (const auto& [entry_key, value] : node.as_object().entries()) {
    const std::string_view key = entry_key;
    size_t i = 0;
    while (i < N && keys[i] != key) ++i;
    // One unknown key rejects the whole node. This is how literal_row_sql notices parts of a rule
    // that it does not handle, instead of dropping them silently.
    if (i == N) return std::nullopt;
    // The first entry wins if a key occurs twice. The pointers lead into the node, so they are
    // usable only while it lives unchanged.
    if (found[i] == nullptr) found[i] = &value;
  }
  return found;
}

// A number, string, boolean or null literal, and nothing else.
bool is_scalar_literal(const Json& expression) {
  static constexpr std::array<std::string_view, 2> kExpression = {"literal", "expression_heritage"};
  static constexpr std::array<std::string_view, 4> kScalars = {"the_number", "the_string", "the_bool", "the_null"};
  const auto parts = entries_among(expression, kExpression);
  if (!parts) return false;
  const Json* literal = (*parts)[0];
  // The size check is what demands a value at all: entries_among also accepts an empty object,
  // with all its places null. Together they leave exactly one entry, of one of the four scalar
  // kinds.
  if (literal == nullptr || !literal->is_object() || literal->as_object().size() != 1) return false;
  return entries_among(*literal, kScalars).has_value();
}

}  // namespace

// Peels the rule layer by layer with entries_among and gives up at the first layer that is missing
// or holds another key. Nothing is written until the whole rule has passed, so on an empty result
// the caller can still take the general way with the rule untouched.
std::optional<std::string> literal_row_sql(const Json& rule, const dialects::Dialect& dialect) {
  static constexpr std::array<std::string_view, 2> kRule = {"head", "full_text"};
  static constexpr std::array<std::string_view, 2> kHead = {"predicate_name", "record"};
  static constexpr std::array<std::string_view, 1> kRecord = {"field_value"};
  static constexpr std::array<std::string_view, 2> kField = {"field", "value"};
  static constexpr std::array<std::string_view, 1> kValue = {"expression"};
  // Anything else a rule may hold (a body, distinctness, combines, calls to
  // inline) takes the general way.
  const auto rule_parts = entries_among(rule, kRule);
  // The "full_text" entry is allowed but not read. A missing head leaves a null at place 0, which
  // must be ruled out before it is dereferenced.
  if (!rule_parts || (*rule_parts)[0] == nullptr) return std::nullopt;
  const auto head = entries_among(*(*rule_parts)[0], kHead);
  if (!head) return std::nullopt;
  const Json* name = (*head)[0];
  if (name == nullptr || !name->is_string() || name->as_str() == "Combine") return std::nullopt;
  const Json* record_node = (*head)[1];
  const auto record = record_node != nullptr ? entries_among(*record_node, kRecord) : std::nullopt;
  if (!record) return std::nullopt;
  const Json* fields = (*record)[0];
  if (fields == nullptr || !fields->is_array() || fields->as_array().empty()) return std::nullopt;
  std::vector<std::pair<std::string, const Json*>> columns;
  columns.reserve(fields->as_array().size());
  for (const Json& field : fields->as_array()) {
    const auto parts = entries_among(field, kField);
    if (!parts) return std::nullopt;
    const Json* label = (*parts)[0];
    const Json* value_node = (*parts)[1];
    if (label == nullptr || value_node == nullptr) return std::nullopt;
    const auto value = entries_among(*value_node, kValue);
    if (!value) return std::nullopt;
    const Json* expression = (*value)[0];
    if (expression == nullptr || !is_scalar_literal(*expression)) return std::nullopt;
    std::string column;
    if (label->is_string()) {
      column = std::string(label->as_str());
    } else if (label->is_int()) {
      column = "col" + std::to_string(label->as_int());
    } else {
      return std::nullopt;
    }
    // A repeated column keeps its first place and its last value there.
    for (const auto& [taken, unused] : columns)
      if (taken == column) return std::nullopt;
    // Only the expression's address is kept. It points into `rule`, which outlives the list of
    // columns.
    columns.emplace_back(std::move(column), expression);
  }
  // Each value is written as translating its expression writes it, without
  // a translation: a scalar literal reads nothing else.
  std::vector<std::string> items;
  items.reserve(columns.size());
  // scalar_literal_sql returns an optional that is dereferenced unchecked. That rests on
  // is_scalar_literal having accepted every expression in the list, so the kinds the two know must
  // stay in step.
  for (const auto& [column, expression] : columns)
    items.push_back(named_item(*scalar_literal_sql(expression->at("literal"), dialect), column));
  return select_clause(items);
}

std::string RuleStructure::as_sql(SubqueryTranslator& subquery_translator, const dialects::Dialect& dialect,
                                  const FlagValues& flag_values) const {
  // A rule without tables may pass with an empty select; one that reads tables must state at least
  // one column.
  if (select.empty() && !tables.empty()) throw CompileError("Rule produces no columns", full_text);

  // A copy, since this method is const and the translator takes the vocabulary over below. A
  // variable found in both places ends up with its table column, because insert_or_assign
  // overwrites the extra entry.
  Vocabulary vocabulary = extra_vocabulary;
  for (const auto& [variable, where] : variable_columns) {
    std::string sql;
    // Without an alias the column stands unqualified. With one there are three forms: a whole row
    // without its excepted columns, a whole row, or a single column after "alias.".
    if (where.table_alias.empty()) {
      sql = bralix_field_to_sql_field(where.column);
    } else if (where.column == "*") {
      auto except = except_columns.find(where.table_alias);
      if (except != except_columns.end() && !except->second.empty()) {
        // With alias t and excepted columns a and b this gives "(SELECT AS STRUCT t.* EXCEPT (a,
        // b)).*". The trailing ".*" also makes named_item leave out the alias when the text is
        // selected as it stands.
        sql = "(SELECT AS STRUCT " + where.table_alias + ".* EXCEPT (" + join(except->second, ", ") + ")).*";
      } else {
        sql = dialect.subscript(where.table_alias, "*", true);
      }
    } else {
      sql.reserve(where.table_alias.size() + where.column.size() + 3);
      sql += where.table_alias;
      sql += '.';
      append_sql_field(sql, where.column);
    }
    // The columns come in name order: past the vocabulary's last name, the
    // end is the place.
    vocabulary.insert_or_assign(vocabulary.end(), variable, std::move(sql));
  }
  // The vocabulary is moved from here on, so every variable has to be in it by now. Select items,
  // tables, lists, conditions and group keys all go through this one translator.
  ExprTranslator translator(std::move(vocabulary), dialect, flag_values);
  translator.set_subquery_translator(&subquery_translator);

  std::vector<std::string> items;
  items.reserve(select.size());
  for (const auto& [column, expression] : select) items.push_back(select_item(translator, column, expression));
  std::string out = select_clause(items);

  // Any of these calls for a FROM clause, even when no table is read. A rule of bare expressions
  // stays a plain SELECT.
  if (!tables.empty() || !unnestings.empty() || !constraints.empty() || distinct) {
    std::vector<std::string> from;
    for (const auto& [alias, predicate] : tables) {
      std::string table = subquery_translator.translate_table(predicate, translator);
      // The alias is written only when it differs: table "orders" under alias "orders" stays
      // "orders", while under "t" it becomes "orders AS t".
      from.push_back(table == alias ? std::move(table) : table + " AS " + alias);
    }
    // Unnestings follow the tables, because a list may be built from table columns, and SQL lets
    // an item of FROM refer only to items before it.
    for (const Unnesting& unnesting : unnestings) {
      from.push_back(fill_unnest_phrase(dialect.unnest_phrase(), translator.convert_to_sql(unnesting.list),
                                        unnesting.name));
    }
    // Conditions or distinctness without a source still need one: this subquery yields exactly one
    // row, so the rule gives one row or, when a condition fails, none.
    if (from.empty()) from.push_back("(SELECT 'singleton' as s) as unused_singleton");
    out += "\nFROM\n";
    out += indent2(join(from, ", "));
  }

  std::vector<std::string> conditions;
  for (const Json& constraint : constraints) {
    // A silent condition is not even translated. If all conditions are silent, the list stays
    // empty and no WHERE is written.
    if (is_silent_condition(constraint)) continue;
    conditions.push_back(indent2(translator.convert_to_sql(constraint)));
  }
  if (!conditions.empty()) {
    out += "\nWHERE\n";
    out += join(conditions, " AND\n");
  }

  if (!group_by_columns.empty()) {
    std::vector<std::string> keys;
    for (const std::string& column : group_by_columns) {
      // Dialects differ in how a key is named: by output column, by place in the SELECT list, or
      // by repeating the expression.
      switch (dialect.group_by_spec_by()) {
        case dialects::GroupBySpec::ByName:
          keys.push_back(bralix_field_to_sql_field(column));
          break;
        case dialects::GroupBySpec::ByIndex:
          // SQL counts output columns from 1, so the second column of the select, at position 1,
          // is written "2". A column that is not selected gives a negative position and adds no
          // key.
          if (std::ptrdiff_t position = select.position(column); position >= 0) {
            keys.push_back(std::to_string(position + 1));
          }
          break;
        case dialects::GroupBySpec::ByExpression:
          if (const Json* expression = select.find(column)) {
            try {
              const RecoveringScope recovering(subquery_translator);
              keys.push_back(translator.convert_to_sql_for_group_by(*expression));
            } catch (const CompileError&) {
              // A key that cannot be written is left out of the clause.
            }
          }
          break;
      }
    }
    // Keys may have been skipped above, so the list is tested again; otherwise a bare "GROUP BY"
    // could be left at the end.
    if (!keys.empty()) {
      out += "\nGROUP BY ";
      out += join(keys, ", ");
    }
  }
  return out;
}

void disambiguate_combines_recursive(Json& node, const VarSet& outer, NamesAllocator& allocator) {
  // Pre-order over the tree. Each node carries the variables visible from the
  // enclosing rules as a chain of sets (one per enclosing combine), so that
  // entering a combine costs only its own variables, never a copy of the
  // outer ones. The chain is as long as the nesting of combines.
  struct Visible {
    const Visible* parent;
    const VarSet* names;
    bool contains(const std::string& name) const {
      // Looks from the innermost combine outwards, ending with the names passed in as `outer`,
      // whose scope has no parent.
      for (const Visible* v = this; v != nullptr; v = v->parent) {
        if (v->names->contains(name)) return true;
      }
      return false;
    }
  };
  struct Frame {
    Json* node;
    const Visible* visible;
  };
  std::deque<VarSet> sets;          // stable addresses
  std::deque<Visible> scopes{{nullptr, &outer}};
  std::vector<Frame> stack{{&node, &scopes.front()}};
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    if (frame.node->is_array()) {
      JsonArray& items = frame.node->as_array_mut();
      // Pushed in reverse so that the first item is popped first. Combines are thus met in
      // document order, which fixes the order in which names are drawn from the allocator.
      for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back({&*it, frame.visible});
      continue;
    }
    if (!frame.node->is_object()) continue;
    if (Json* combine = frame.node->get("combine")) {
      VarSet& own = sets.emplace_back();
      std::map<std::string, Json, std::less<>> renames;
      // Combines nested in this one are not searched here. Variables found only in them are local
      // to them and get their names when the walk arrives there.
      for (const std::string& name : all_mentioned_variables(*combine, false)) {
        if (frame.visible->contains(name)) {
          own.insert(name);
          continue;
        }
        // If the allocator returns "x_3", a local y becomes "y # disambiguated with x_3". Two
        // sibling combines that both use y get different names, since neither scope is visible
        // from the other.
        std::string renamed = name + " # disambiguated with " + allocator.alloc_variable();
        // The scope records the new name, not the old one. The replacement below also reaches
        // nested combines, which must then recognise the renamed variable as an outer one and
        // leave it alone.
        own.insert(renamed);
        renames.emplace(name, make_var_expr(std::move(renamed)));
      }
      replace_variables(renames, *combine);
      // The combine is pushed only after its variables are replaced, so the walk sees the new
      // names. Its scope is linked to the enclosing one.
      stack.push_back({combine, &scopes.emplace_back(Visible{frame.visible, &own})});
      continue;
    }
    auto& entries = frame.node->as_object_mut().entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) stack.push_back({&it->second, frame.visible});
  }
}

Json decorate_combine_rule(Json rule, const std::string& variable) {
  JsonArray& head_fields = rule.at("head").at("record").at("field_value").as_array_mut();
  // Only the first head field is decorated, so it must exist.
  if (head_fields.empty()) throw InternalError("combine rule without a head field");
  Json& aggregation = head_fields[0].at("value").at("aggregation");
  // Brings an aggregation written in another form to the one with an "expression" entry, so that
  // the steps below have a single shape to work on.
  if (!aggregation.has("expression")) {
    std::optional<Json> heritage;
    // Copied out first, because the aggregation is moved from on the next line and its heritage
    // text would go with it.
    if (const Json* text = aggregation.get("expression_heritage")) heritage = *text;
    Json normalized = object_of("expression", take_aggregation_expression(std::move(aggregation)));
    if (heritage) normalized.set("expression_heritage", std::move(*heritage));
    aggregation = std::move(normalized);
  }
  JsonArray& arguments = aggregation.at("expression").at("call").at("record").at("field_value").as_array_mut();
  if (arguments.empty()) throw InternalError("combine aggregation without an argument");
  // A reference to the argument's place in the tree: the old expression is moved out, wrapped, and
  // the wrapper stored in the same place. Further arguments of the call stay as they are.
  Json& argument = arguments[0].at("value");
  Json value = std::move(argument.at("expression"));
  JsonArray entangled;
  entangled.reserve(2);
  entangled.push_back(object_of("field", 0, "value", object_of("expression", std::move(value))));
  entangled.push_back(object_of("field", 1, "value", object_of("expression", make_var_expr(variable))));
  argument = object_of(
      "expression", object_of("call", object_of("predicate_name", "MagicalEntangle", "record",
                                                object_of("field_value", Json(std::move(entangled))))));

  // Keys in byte order, as obj() would sort them.
  Json zero = object_of("literal", object_of("the_number", object_of("number", "0")));
  // The list [0] has exactly one element, so unnesting it ties the variable to one value and does
  // not multiply the rows of the body.
  JsonArray elements;
  elements.push_back(std::move(zero));
  Json list = object_of("literal", object_of("the_list", object_of("element", Json(std::move(elements)))));
  Json inclusion = object_of("inclusion", object_of("element", make_var_expr(variable), "list", std::move(list)));
  Json* body = rule.get("body");
  // A rule without a body gets an empty conjunction first, so the inclusion can be added the same
  // way in both cases and becomes its only conjunct.
  if (body == nullptr) body = &rule.set("body", object_of("conjunction", object_of("conjunct", Json::array())));
  body->at("conjunction").at("conjunct").push(std::move(inclusion));
  return rule;
}

}  // namespace velorin::compiler
