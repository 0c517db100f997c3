// The infix and prefix operator table and parse_infix. A chain of one
// operator («a - b - c - …») is split at its last occurrence and its left part
// is parsed again; the loop below produces exactly that left-nested tree
// without recursing once per link (see chain.h).
#include <algorithm>

#include "velorin/parser/chain.h"
#include "velorin/parser/expression.h"
#include "velorin/parser/nesting.h"
#include "velorin/parser/nodes.h"
#include "velorin/parser/walk_index.h"

namespace velorin::parser {

namespace {

// Precedence order, loosest first. The first six exist only in function mode.
// clang-format off
constexpr std::string_view kOperatorTable[] = {
    "---", "-+-", "-*-", "-/-", "-%-", "-^-",  // function mode only
    "||", "&&", "->", "==", "<=", ">=", "<", ">", "!=", "=", "~", " in ", " is not ", " is ",
    "++?", "++", "+", "-", "*", "/", "%", "^", "!"};
// clang-format on
constexpr size_t kFunModeOperatorCount = 6;

bool contains(OperatorList list, std::string_view op) { return std::find(list.begin(), list.end(), op) != list.end(); }

std::string operator_name(std::string_view op) {
  while (!op.empty() && op.front() == ' ') op.remove_prefix(1);
  while (!op.empty() && op.back() == ' ') op.remove_suffix(1);
  return std::string(op);
}

// The left part of a split is parsed with the expression parser, which uses
// the standard table and skips "~". The loop may treat that left part as the
// next link of the same chain only if the expression parser would pick the
// same operator there, i.e. if no operator it tries first occurs in the span.
bool chain_operator_is_first(const SpanString& span, std::string_view op, OperatorList tried) {
  for (std::string_view earlier : standard_operators()) {
    if (earlier == op) return true;
    if (earlier == "~" || contains(tried, earlier)) continue;
    if (fast::piece_count(span, earlier) >= 2) return false;
  }
  return false;  // not an operator of the standard table
}

struct Link {
  SpanString left;
  SpanString right;
};

Json split_at_operator(const SpanString& span, std::string_view op, const std::vector<SpanString>& pieces, bool chain) {
  std::vector<size_t> cuts;  // offsets of the occurrences within span
  cuts.reserve(pieces.size() - 1);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) cuts.push_back(pieces[i].end() - span.start());
  const size_t len = op.size();

  std::optional<ChainFacts> facts;
  std::vector<Link> links;  // outermost first
  size_t t = cuts.size() - 1;
  SpanString right = fast::strip(span.sub(cuts[t] + len, span.size()));
  for (;;) {
    SpanString left_raw = span.sub(0, cuts[t]);
    if (chain && t > 0) {
      // The left part continues the chain when it still holds the previous
      // occurrence and no earlier trial would claim it. It then has an
      // operator outside brackets, so stripping removes blanks only.
      SpanString left = strip_spaces(left_raw);
      const size_t from = left.start() - span.start(), to = left.end() - span.start();
      if (cuts[t - 1] >= from && cuts[t - 1] + len <= to) {
        if (!facts) facts.emplace(span.sub(from, span.size()));
        if (!facts->may_be_claimed(left)) {
          links.push_back({left, right});
          right = fast::strip(span.sub(cuts[t - 1] + len, to));
          --t;
          continue;
        }
      }
    }
    links.push_back({fast::strip(left_raw), right});
    break;
  }

  size_t text_bytes = 0;
  for (size_t i = 0; i + 1 < links.size(); ++i) text_bytes += links[i].left.size();
  charge_tree_text(text_bytes, span);

  // Innermost link first, so that errors come in source order.
  const Link& inner = links.back();
  Json node;
  if (inner.left.empty() && (op == "!" || op == "-")) {
    node = nodes::call_node(std::string(op), parse_record_internals(inner.right, /*is_record_literal=*/false,
                                                                    /*aggregation_allowed=*/false));
  } else {
    Json left = parse_expression(inner.left);
    node = nodes::operator_call(operator_name(op), std::move(left), parse_expression(inner.right));
  }
  for (size_t i = links.size() - 1; i-- > 0;) {
    Json left = nodes::wrapped("call", std::move(node), links[i].left.view());
    node = nodes::operator_call(operator_name(op), std::move(left), parse_expression(links[i].right));
  }
  return node;
}

}  // namespace

OperatorList standard_operators() {
  OperatorList all(kOperatorTable);
  return fun_mode() ? all : all.subspan(kFunModeOperatorCount);
}

std::optional<Json> parse_infix(const SpanString& span, std::optional<OperatorList> operators, OperatorList skip) {
  const OperatorList ops = operators ? *operators : standard_operators();
  for (size_t k = 0; k < ops.size(); ++k) {
    const std::string_view op = ops[k];
    if (contains(skip, op)) continue;
    std::vector<SpanString> pieces = fast::split_raw_if_cut(span, op);
    if (pieces.empty()) continue;
    if (op == "~") {
      // In «a !~ b» the tilde belongs to "!~": the next operator is tried.
      const size_t last = pieces[pieces.size() - 2].end() - span.start();
      if (last > 0 && span[last - 1] == '!') continue;
      if (fast::strip(span.sub(0, last)).empty()) return std::nullopt;
      return split_at_operator(span, op, pieces, /*chain=*/false);
    }
    std::vector<std::string_view> tried;
    for (size_t j = 0; j < k; ++j)
      if (!contains(skip, ops[j])) tried.push_back(ops[j]);
    const bool chain = pieces.size() > 2 && chain_loops_enabled() && chain_operator_is_first(span, op, tried);
    return split_at_operator(span, op, pieces, chain);
  }
  return std::nullopt;
}

}  // namespace velorin::parser
