// Shared helpers of the rule translation tests: rules from program text, and a
// subquery translator that names tables after their predicates and translates
// combine expressions with the same pipeline as top-level rules.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velorin/common/compile_error.h"
#include "velorin/compiler/dialects/dialect.h"
#include "velorin/compiler/exprs/expr_translator.h"
#include "velorin/compiler/rules/elimination.h"
#include "velorin/compiler/rules/rule_structure.h"
#include "velorin/compiler/rules/select.h"
#include "velorin/parser/parse.h"

namespace velorin::compiler::testing {

// The rules of a program text, after the parser's rewrites.
inline JsonArray parse_rules(std::string_view text) {
  Json program = parser::parse_file(text, std::nullopt, {});
  return program.at("rule").as_array();
}

// The first rule of a program text.
inline Json parse_rule(std::string_view text) { return parse_rules(text).at(0); }

class TestSubqueryTranslator : public SubqueryTranslator {
 public:
  TestSubqueryTranslator(NamesAllocator& allocator, const dialects::Dialect& dialect)
      : allocator_(allocator), dialect_(dialect) {}

  // Table texts other than the predicate's own name.
  std::map<std::string, std::string, std::less<>> tables;
  FlagValues flags;

  std::string translate_table(std::string_view predicate, const ExprTranslator&) override {
    if (auto it = tables.find(predicate); it != tables.end()) return it->second;
    return std::string(predicate);
  }

  std::string translate_rule(const Json& combine, const ExprTranslator& asking, bool is_combine) override {
    Json rule = combine;
    if (is_combine && dialect_.decorate_combine_rule()) {
      rule = decorate_combine_rule(std::move(rule), allocator_.next_decorated_combine_variable(asking.vocabulary()));
    }
    return rule_sql(std::move(rule), asking.vocabulary());
  }

  std::optional<std::string> combine_psql_type(const Json&) override { return std::nullopt; }

  // One rule through extraction, elimination, unnesting order and SELECT,
  // in a variable scope of its own.
  std::string rule_sql(Json rule, const Vocabulary& vocabulary = {}) {
    VariableScope saved = allocator_.replace_scope();
    RuleStructure s = extract_rule_structure_with_vocabulary(std::move(rule), allocator_, vocabulary);
    finalize_rule_structure(s);
    s.sort_unnestings();
    std::string sql = s.as_sql(*this, dialect_, flags);
    allocator_.restore_scope(std::move(saved));
    return sql;
  }

 private:
  NamesAllocator& allocator_;
  const dialects::Dialect& dialect_;
};

// The SELECT of the first rule of a program text on an engine.
inline std::string sql_of(std::string_view text, std::string_view engine = "duckdb") {
  NamesAllocator allocator;
  std::unique_ptr<const dialects::Dialect> dialect = dialects::get(engine);
  TestSubqueryTranslator translator(allocator, *dialect);
  return translator.rule_sql(parse_rule(text));
}

// A structure read from the first rule of a program text, with a fresh allocator.
struct Extracted {
  NamesAllocator allocator;
  RuleStructure structure;
};
inline std::unique_ptr<Extracted> extract(std::string_view text, Vocabulary vocabulary = {}) {
  auto out = std::make_unique<Extracted>();
  out->structure = extract_rule_structure_with_vocabulary(parse_rule(text), out->allocator, std::move(vocabulary));
  return out;
}

// Compact JSON of a node, for readable expectations.
inline std::string compact(const Json& node) { return node.to_string_fmt(false); }

}  // namespace velorin::compiler::testing

namespace velorin::compiler::testing {

// A short text form of an expression: x, 1, 'a', [1, 2], F(x, v: y), r.a,
// {a: x}, (l == r) for two-operand operators, and <combine> for a combine.
inline std::string show(const Json& node) {
  if (!node.is_object()) return compact(node);
  if (std::optional<std::string> name = extract_var_name(node)) return *name;
  if (const Json* literal = node.get("literal")) {
    if (const Json* n = literal->get("the_number")) return std::string(n->at("number").as_str());
    if (const Json* s = literal->get("the_string")) return "'" + std::string(s->at("the_string").as_str()) + "'";
    if (const Json* l = literal->get("the_list")) {
      std::string out = "[";
      if (const Json* elements = l->get("element")) {
        for (size_t i = 0; i < elements->as_array().size(); ++i) {
          out += (i ? ", " : "") + show(elements->as_array()[i]);
        }
      }
      return out + "]";
    }
    if (const Json* s = literal->get("the_symbol")) return std::string(s->at("symbol").as_str());
    return compact(node);
  }
  if (const Json* subscript = node.get("subscript")) {
    return show(subscript->at("record")) + "." + show(subscript->at("subscript"));
  }
  auto fields = [](const Json& record, bool braces) {
    std::string out;
    const JsonArray& list = record.at("field_value").as_array();
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& field = list[i];
      if (i) out += ", ";
      if (field.at("field").is_string() || braces) {
        out += field.at("field").is_string() ? std::string(field.at("field").as_str())
                                             : std::to_string(field.at("field").as_int());
        out += ": ";
      }
      const Json& value = field.at("value");
      out += value.has("expression") ? show(value.at("expression")) : "<aggregation>";
    }
    return out;
  };
  if (const Json* record = node.get("record")) return "{" + fields(*record, true) + "}";
  if (const Json* call = node.get("call")) {
    std::string name(call->at("predicate_name").as_str());
    const JsonArray& list = call->at("record").at("field_value").as_array();
    if (list.size() == 2 && list[0].at("field") == Json("left") && list[1].at("field") == Json("right")) {
      return "(" + show(list[0].at("value").at("expression")) + " " + name + " " +
             show(list[1].at("value").at("expression")) + ")";
    }
    return name + "(" + fields(call->at("record"), false) + ")";
  }
  if (node.has("combine")) return "<combine>";
  return compact(node);
}

inline std::string show_pairs(const std::vector<Unification>& pairs) {
  std::string out;
  for (const Unification& pair : pairs) out += (out.empty() ? "" : ", ") + show(pair.left) + " = " + show(pair.right);
  return out;
}

inline std::string show_list(const JsonArray& nodes) {
  std::string out;
  for (const Json& node : nodes) out += (out.empty() ? "" : ", ") + show(node);
  return out;
}

inline std::string show_select(const RuleStructure& s) {
  std::string out;
  for (const auto& [column, expression] : s.select) out += (out.empty() ? "" : ", ") + column + ": " + show(expression);
  return out;
}

}  // namespace velorin::compiler::testing
