// Record subscripts «r.a.b». A chain of dots is split at its last dot and the
// record part is parsed again; the loop produces that left-nested tree without
// recursing once per dot (see chain.h).
#include "velorin/parser/chain.h"
#include "velorin/parser/expression.h"
#include "velorin/parser/nesting.h"
#include "velorin/parser/nodes.h"
#include "velorin/parser/walk_index.h"

namespace velorin::parser {

namespace {

bool is_subscript_name(std::string_view name) {
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

struct Level {
  SpanString whole;   // the text of this subscript expression
  SpanString record;  // its record part
  SpanString name;    // the text after its last dot
};

}  // namespace

std::optional<Json> parse_subscript(const SpanString& span) {
  std::vector<SpanString> pieces = fast::split_raw_if_cut(span, ".");
  if (pieces.empty()) return std::nullopt;
  // «a.b[1]» is an array subscript of «a.b», not a subscript named «b[1]».
  if (pieces.back().view().find('[') != std::string_view::npos) return std::nullopt;
  std::vector<size_t> dots;
  dots.reserve(pieces.size() - 1);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) dots.push_back(pieces[i].end() - span.start());

  // Outermost level first. The record part of a level continues the chain
  // when it still holds the previous dot and no earlier trial would claim it;
  // no infix operator can claim it because none occurs in the whole span.
  std::optional<ChainFacts> facts;
  std::vector<Level> levels;
  SpanString whole = span;
  size_t t = dots.size() - 1;
  for (;;) {
    SpanString name = span.sub(dots[t] + 1, whole.end() - span.start());
    SpanString record_raw = span.sub(0, dots[t]);
    if (t > 0 && chain_loops_enabled()) {
      SpanString record = strip_spaces(record_raw);
      const size_t from = record.start() - span.start(), to = record.end() - span.start();
      // The record part's own last dot must give a plain subscript name too.
      const bool array_name = span.sub(dots[t - 1] + 1, to).view().find('[') != std::string_view::npos;
      if (dots[t - 1] >= from && dots[t - 1] < to && !array_name) {
        if (!facts) facts.emplace(span.sub(from, span.size()));
        if (!facts->may_be_claimed(record)) {
          levels.push_back({whole, record, name});
          whole = record;
          --t;
          continue;
        }
      }
    }
    levels.push_back({whole, fast::strip(record_raw), name});
    break;
  }

  size_t text_bytes = 0;
  for (size_t i = 1; i < levels.size(); ++i) text_bytes += levels[i].whole.size();
  charge_tree_text(text_bytes, span);

  Json record = parse_expression(levels.back().record);
  for (size_t i = levels.size(); i-- > 0;) {
    const Level& level = levels[i];
    if (!is_subscript_name(level.name.view())) throw ParsingException("Subscript must be lowercase.", level.whole);
    Json node = nodes::object("record", std::move(record), "subscript",
                              nodes::literal("the_symbol", nodes::object("symbol", level.name.view())));
    if (i == 0) return node;
    record = nodes::wrapped("subscript", std::move(node), level.whole.view());
  }
  return std::nullopt;  // not reached
}

}  // namespace velorin::parser
