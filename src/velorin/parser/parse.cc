// The file parser: comments out, statements cut at ";", imports handed to the
// import resolver, the shorthand statements expanded
//   F(x) --> x + 1        =>  @CompileAsUdf(F);  F(x) = x + 1
//   G := F(a: 1)          =>  @Make(G, F, {a: 1})
//   P(x) limit 10 :- ...  =>  @Limit(P, 10);  P(x) :- ...
// and the rewrites run over the file's rules.
#include "velorin/parser/parse.h"

#include <cstdint>
#include <exception>
#include <utility>

#include "velorin/parser/comment_free.h"
#include "velorin/parser/expression.h"
#include "velorin/parser/imports.h"
#include "velorin/parser/nesting.h"
#include "velorin/parser/nodes.h"
#include "velorin/parser/plain_rule.h"
#include "velorin/parser/rewrite.h"
#include "velorin/parser/walk_index.h"

namespace velorin::parser {

namespace {

constexpr std::string_view kMainFile = "main";
constexpr std::string_view kFunModePhrase = "Lumen pacis altum fluvius, cantamus dulcium rosae!";

using nodes::object;

Json predicate_literal(std::string_view name) {
  return object("literal", object("the_predicate", object("predicate_name", name)));
}

Json positional_field(int64_t index, Json expression) {
  return object("field", index, "value", object("expression", std::move(expression)));
}

Json call_rule(std::string_view predicate, JsonArray fields) {
  return object("head", object("predicate_name", predicate, "record", object("field_value", Json(std::move(fields)))));
}

// «F(args) --> value»: the function's UDF annotation and its defining rule.
void function_definition(const SpanString& left, const SpanString& right, JsonArray& rules) {
  std::optional<Json> call = parse_call(left, /*aggregation_allowed=*/true);
  if (!call) throw ParsingException("Left hand side of function definition must be a predicate call.", left);
  const std::string name(call->at("predicate_name").as_str());
  rules.push_back(parse_rule(SpanString("@CompileAsUdf(" + name + ")")));
  rules.push_back(parse_rule(SpanString(strip_spaces(left).to_string() + " = " + strip_spaces(right).to_string())));
}

// «New := Functor(args)» as the annotation rule @Make(New, Functor, {args}).
Json functor_call(const SpanString& statement, const SpanString& left, const SpanString& right) {
  Json target = parse_expression(left);
  const Json* literal = target.get("literal");
  const Json* made = literal != nullptr && literal->is_object() ? literal->get("the_predicate") : nullptr;
  if (made == nullptr) throw ParsingException("Incorrect syntax for functor call.", statement);
  Json application = parse_expression(right);
  Json* call = application.get("call");
  if (call == nullptr) throw ParsingException("Incorrect syntax for functor call.", statement);
  JsonArray fields;
  fields.push_back(positional_field(0, predicate_literal(made->at("predicate_name").as_str())));
  fields.push_back(positional_field(1, predicate_literal(call->at("predicate_name").as_str())));
  fields.push_back(positional_field(2, object("record", std::move(call->at("record")))));
  Json rule = call_rule("@Make", std::move(fields));
  rule.set("full_text", statement.to_string());
  return rule;
}

// «P(x) order_by ... limit ...» also states @OrderBy(P, ...) and @Limit(P, ...).
Json denotation_annotation(std::string_view annotation, std::string_view predicate, const Json& denotation) {
  JsonArray fields;
  fields.push_back(positional_field(0, predicate_literal(predicate)));
  for (const Json& field : denotation.at("field_value").as_array()) {
    Json shifted = field;
    Json& index = shifted.at("field");
    if (index.is_int()) index = Json(index.as_int() + 1);
    fields.push_back(std::move(shifted));
  }
  return call_rule(annotation, std::move(fields));
}

void parse_statement_rules(const SpanString& statement, JsonArray& rules);

// Each aggregating expression compiles to a subquery that holds everything
// nested in it, so compile work grows much faster than the text when they nest
// deeply; real programs nest a handful. The same walk weighs the rule for the
// size limit of the body rewrite.
size_t checked_weight(const Json& rule, const SpanString& statement) {
  const std::optional<size_t> bytes = estimated_bytes_checking_combines(rule, kMaxCombineNesting);
  if (!bytes)
    throw ParsingException("Aggregating expressions are nested too deeply: more than " +
                               std::to_string(kMaxCombineNesting) + " levels.",
                           statement);
  return *bytes;
}

void parse_statement_indexed(const SpanString& statement, JsonArray& rules, std::vector<size_t>& weights) {
  const size_t first_new = rules.size();
  parse_statement_rules(statement, rules);
  for (size_t i = first_new; i < rules.size(); ++i) weights.push_back(checked_weight(rules[i], statement));
}

void parse_statement(const SpanString& statement, JsonArray& rules, std::vector<size_t>& weights) {
  StatementIndexScope index(statement, static_cast<size_t>(kMaxNesting));
  parse_statement_indexed(statement, rules, weights);
}

void parse_statement_rules(const SpanString& statement, JsonArray& rules) {
  std::vector<SpanString> function = fast::split_raw_if_cut(statement, "-->");
  if (function.size() == 2) {
    function_definition(function[0], function[1], rules);
    return;
  }
  std::vector<SpanString> functor = fast::split_raw_if_cut(statement, ":=");
  if (functor.size() == 2) {
    rules.push_back(functor_call(statement, fast::strip(functor[0]), fast::strip(functor[1])));
    return;
  }
  Json rule = parse_rule(statement);
  const std::string_view predicate = rule.at("head").at("predicate_name").as_str();
  if (const Json* order_by = rule.get("orderby_denoted"))
    rules.push_back(denotation_annotation("@OrderBy", predicate, *order_by));
  if (const Json* limit = rule.get("limit_denoted"))
    rules.push_back(denotation_annotation("@Limit", predicate, *limit));
  rules.push_back(std::move(rule));
}

}  // namespace

Json parse_file(std::string_view source, const std::optional<std::string>& file_name,
                const std::vector<std::string>& import_roots) {
  fun_mode() = false;
  ImportState state;
  state.import_root = import_roots;
  return parse_file_internal(source, file_name ? *file_name : std::string(kMainFile), state, {});
}

Json parse_file_internal(std::string_view source, const std::string& file_name, ImportState& state,
                         std::vector<std::string> chain) {
  chain.push_back(file_name);
  const bool is_main = file_name == kMainFile;
  if (is_main && source.find(kFunModePhrase) != std::string_view::npos) fun_mode() = true;

  const CommentFree text = without_comments(source);
  // Each statement's rules are brought into disjunctive normal form as soon
  // as they are parsed, while they are still in cache, and the facts the
  // later rewrites ask of them are noted then: those rewrites then touch only
  // the rules they change, not every rule of a large program again.
  JsonArray rules;
  std::vector<RuleFacts> facts;
  JsonArray parsed;             // the rules of one statement
  std::vector<size_t> weights;  // estimated_bytes of each of them as parsed
  // The first refusal of the normal form. It is thrown once every statement
  // has parsed: a syntax error anywhere is reported first.
  std::exception_ptr refused;
  // Most statements are one rule.
  rules.reserve(text.statements.size());
  facts.reserve(text.statements.size());
  FileImports imports;
  for (const SpanString& piece : text.statements) {
    const SpanString statement = strip(piece);
    if (statement.empty()) continue;
    if (statement.view().starts_with("import ")) {
      import_statement(statement, state, chain, imports);
      continue;
    }
    // A plain statement is read directly, into a rule already in normal form
    // and far within the size bounds: it needs neither weighing nor rewriting.
    RuleFacts plain_facts;
    if (std::optional<Json> rule = parse_plain_rule(statement, &plain_facts)) {
      if (refused) continue;
      rules.push_back(std::move(*rule));
      facts.push_back(std::move(plain_facts));
      continue;
    }
    parsed.clear();
    weights.clear();
    // A statement of its own text, so that errors show only this statement.
    parse_statement(SpanString(statement.to_string()), parsed, weights);
    if (refused) continue;
    try {
      for (size_t i = 0; i < parsed.size(); ++i) {
        const size_t first = rules.size();
        dnf_rewrite_rule(std::move(parsed[i]), weights[i], rules);
        for (size_t k = first; k < rules.size(); ++k) facts.push_back(rule_facts(rules[k]));
      }
    } catch (...) {
      refused = std::current_exception();
      rules = JsonArray();
      facts = std::vector<RuleFacts>();
    }
  }
  if (refused) std::rethrow_exception(refused);

  rules = multi_body_aggregation_rewrite(std::move(rules), facts);
  rules = rewrite_aggregations_as_expressions(std::move(rules), facts);

  std::string prefix;
  if (!is_main) {
    prefix = module_prefix(file_name, state);
    rename_own_predicates(rules, prefix);
  }
  resolve_imports(rules, imports, state);
  if (is_main) append_module_rules(rules, state, /*take_rules=*/chain.size() == 1);

  JsonObject program;
  program.set("rule", Json(std::move(rules)));
  program.set("imported_predicates", imported_predicates(imports));
  program.set("predicates_prefix", Json(std::move(prefix)));
  program.set("file_name", Json(file_name));
  return Json(std::move(program));
}

}  // namespace velorin::parser
