// The work of one convert_to_sql call: an explicit stack of tasks and a stack
// of result texts, so expressions of any depth translate without recursion.
//
// A task that needs n child results takes the last n texts of the result
// stack (in the order they were produced) and pushes one text. Children are
// pushed after their finishing task, last child first, so they are translated
// left to right.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velorin/compiler/exprs/aggregate_forms.h"
#include "velorin/compiler/exprs/expr_translator.h"
#include "velorin/compiler/exprs/sql_text.h"

namespace velorin::compiler {

namespace tasks {

// Translate one node. For a record node whose type the parent record already
// guessed, record_type points at that guess (inside the parent's shared field
// map, which stays put while the parent task waits).
struct Expr {
  const Json* node;
  const type_inference::Type* record_type;
};
// apply_template of a function template.
struct Call {
  std::string_view sql_template;
  size_t count;
};
// An operator template over two operands, parenthesised.
struct Infix {
  std::string_view sql_template;
};
// A list literal with the dialect's array phrase.
struct List {
  std::string_view phrase;
  size_t count;
};
// A record literal; the field names come from the node, the types from the guess.
struct Record {
  const JsonArray* fields;
  type_inference::Type type;
};
// Field access; a computed field adds one more operand.
struct Subscript {
  std::string field;
  bool computed;
  bool bare_record;
};
// CASE WHEN … THEN … [ELSE …] END.
struct Implication {
  size_t pairs;
  bool has_else;
};
// A raw SQL template filled with positional values, then the named values of
// the record fields.
struct SqlExpr {
  std::string_view sql_template;
  size_t positional;
  const JsonArray* named;
};
struct Cast {
  bool try_cast;
};
// NAME(arguments); the name upper-cased for user functions.
struct FunctionCall {
  std::string_view name;
  size_t count;
  bool upper_case;
};
// The value of a functional predicate for the given argument columns.
struct PredicateValue {
  std::string table;
  std::vector<std::string> columns;
};
struct Window {
  std::string_view sql_template;
  size_t count;
};
// A list literal's elements inside a window clause, joined with ", ".
struct JoinList {
  size_t count;
};
// Format expanded into concatenations, for engines without a format function.
struct PrestoFormat {
  size_t count;
};
// A direct aggregate form: arg, value and, for SQLite's entangled form, the
// entangling value.
struct Aggregate {
  DirectAggregate aggregate;
  bool entangled;
};

}  // namespace tasks

using Task = std::variant<tasks::Expr, tasks::Call, tasks::Infix, tasks::List, tasks::Record, tasks::Subscript,
                          tasks::Implication, tasks::SqlExpr, tasks::Cast, tasks::FunctionCall, tasks::PredicateValue,
                          tasks::Window, tasks::JoinList, tasks::PrestoFormat, tasks::Aggregate>;

struct TranslationScratch {
  std::vector<Task> tasks;
  std::vector<SqlText> results;
  // The pieces of the text one task is assembling.
  std::vector<TextPiece> pieces;
};

// Pieces of texts being assembled (expr_translator.cc).
void add_sequential_pieces(std::vector<TextPiece>& pieces, std::string_view sql_template, std::span<SqlText> args);
void add_joined_pieces(std::vector<TextPiece>& pieces, std::span<SqlText> items, std::string_view separator);

class Translation {
 public:
  explicit Translation(const ExprTranslator& translator)
      : translator_(translator), scratch_(take_scratch(translator)), tasks_(scratch_->tasks), results_(scratch_->results) {}
  // The stacks go back to the translator for its next translation, unless a
  // translation nested in this one already gave its own back.
  ~Translation() {
    tasks_.clear();
    results_.clear();
    if (!translator_.scratch_) translator_.scratch_ = std::move(scratch_);
  }
  Translation(const Translation&) = delete;
  Translation& operator=(const Translation&) = delete;

  std::string run(const Json& root);

 private:
  // Node kinds (expr_translator.cc).
  void expand(const tasks::Expr& task);
  void expand_literal(const Json& literal);
  void expand_record(const Json& node, const type_inference::Type* known_type);
  void expand_subscript(const Json& subscript);
  void expand_implication(const Json& implication);
  bool push_subscript_into_implication(const Json& record, std::string_view field);

  // Calls (calls.cc).
  void expand_call(const Json& call);

  void finish(tasks::Expr& task) { expand(task); }
  void finish(tasks::Call& task);
  void finish(tasks::Infix& task);
  void finish(tasks::List& task);
  void finish(tasks::Record& task);
  void finish(tasks::Subscript& task);
  void finish(tasks::Implication& task);
  void finish(tasks::SqlExpr& task);
  void finish(tasks::Cast& task);
  void finish(tasks::FunctionCall& task);
  void finish(tasks::PredicateValue& task);
  void finish(tasks::Window& task);
  void finish(tasks::JoinList& task);
  void finish(tasks::PrestoFormat& task);
  void finish(tasks::Aggregate& task);

  void push_task(Task task) { tasks_.push_back(std::move(task)); }
  void push_expr(const Json& node, const type_inference::Type* record_type = nullptr) {
    tasks_.push_back(tasks::Expr{&node, record_type});
  }
  void push_result(std::string text) { results_.emplace_back(std::move(text)); }
  // The scratch list of pieces, emptied; a task's pieces are spliced before
  // the next task starts.
  std::vector<TextPiece>& fresh_pieces() {
    scratch_->pieces.clear();
    return scratch_->pieces;
  }
  // The last n results, oldest first.
  std::span<SqlText> top(size_t n);
  // Drops the last n results and pushes one text in their place.
  void replace_top(size_t n, SqlText text);
  void replace_top(size_t n, std::span<const TextPiece> pieces) { replace_top(n, splice(pieces)); }

  static std::unique_ptr<TranslationScratch> take_scratch(const ExprTranslator& translator) {
    if (translator.scratch_) return std::move(translator.scratch_);
    auto scratch = std::make_unique<TranslationScratch>();
    // Most expressions are a few nodes deep: the stacks grow once.
    scratch->tasks.reserve(8);
    scratch->results.reserve(8);
    return scratch;
  }

  const ExprTranslator& translator_;
  std::unique_ptr<TranslationScratch> scratch_;
  std::vector<Task>& tasks_;
  std::vector<SqlText>& results_;
};

}  // namespace velorin::compiler
