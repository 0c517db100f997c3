// The if-then-else expression «if c1 then v1 else if c2 then v2 else v3».
#include "velorin/parser/expression.h"
#include "velorin/parser/nodes.h"
#include "velorin/parser/walk_index.h"

namespace velorin::parser {

std::optional<Json> parse_implication(const SpanString& span) {
  const std::string_view v = span.view();
  if (!may_be_if_then_else(v)) return std::nullopt;
  std::vector<SpanString> branches = fast::split_raw(span.sub_from(2), "else if");
  auto [last_branch, otherwise] = fast::split_in_two(branches.back(), "else");
  branches.back() = last_branch;
  JsonArray if_then;
  if_then.reserve(branches.size());
  for (const SpanString& branch : branches) {
    auto [condition, consequence] = fast::split_in_two(branch, "then");
    Json c = parse_expression(condition);
    if_then.push_back(nodes::object("condition", std::move(c), "consequence", parse_expression(consequence)));
  }
  return nodes::object("if_then", Json(std::move(if_then)), "otherwise", parse_expression(otherwise));
}

}  // namespace velorin::parser
