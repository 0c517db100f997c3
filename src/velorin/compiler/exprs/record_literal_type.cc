// The static type guess of record literals: enough for engines whose record
// literals must name a row type (PostgreSQL, Trino, Presto).
#include <vector>

#include "velorin/compiler/exprs/expr_translator.h"
#include "velorin/compiler/exprs/expression_nodes.h"

namespace velorin::compiler {

using type_inference::Type;

namespace {

Type scalar_guess(const Json& node) {
  if (literal_of(node, "the_number") != nullptr) return Type::number();
  if (literal_of(node, "the_bool") != nullptr) return Type::boolean();
  return Type::string();
}

}  // namespace

Type record_field_type(const Json& expression) {
  const JsonArray* top = record_literal_fields(expression);
  if (top == nullptr) return scalar_guess(expression);
  // Records nest as deep as the program writes them: walk with an explicit
  // stack, finishing a record once all of its fields are guessed.
  struct Frame {
    const JsonArray* fields;
    size_t next;
    Type::Fields guessed;
  };
  std::vector<Frame> stack;
  stack.push_back({top, 0, {}});
  while (true) {
    Frame& frame = stack.back();
    if (frame.next == frame.fields->size()) {
      Type done = Type::closed_record(std::move(frame.guessed));
      stack.pop_back();
      if (stack.empty()) return done;
      Frame& parent = stack.back();
      parent.guessed.insert_or_assign(field_name((*parent.fields)[parent.next]), std::move(done));
      ++parent.next;
      continue;
    }
    const Json& value = field_expression((*frame.fields)[frame.next]);
    if (const JsonArray* nested = record_literal_fields(value)) {
      stack.push_back({nested, 0, {}});  // `frame` is not used after this
      continue;
    }
    frame.guessed.insert_or_assign(field_name((*frame.fields)[frame.next]), scalar_guess(value));
    ++frame.next;
  }
}

Type record_literal_type(const Json& record) { return record_field_type(record); }

}  // namespace velorin::compiler
