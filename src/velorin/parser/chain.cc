// Prefix facts for the chain loops of the infix and subscript parsers.
#include "velorin/parser/chain.h"

#include <algorithm>
#include <string_view>

#include "velorin/parser/literals.h"
#include "velorin/parser/traverse.h"
#include "velorin/parser/walk_index.h"

namespace velorin::parser {

bool& chain_loops_enabled() {
  thread_local bool enabled = true;
  return enabled;
}

ChainFacts::ChainFacts(const SpanString& text) : text_(text) {
  number_dead_at_ = scan_float(text.view()).dead_at;
  std::vector<SpanString> arrows = fast::split_raw(text, "=>");
  for (size_t i = 0; i + 1 < arrows.size(); ++i) arrow_ends_.push_back(arrows[i].end() - text.start() + 2);
}

const std::optional<ChainFacts::CallShape>& ChainFacts::shape(char open) {
  std::optional<std::optional<CallShape>>& found = open == '(' ? round_ : curly_;
  if (!found) found = call_shape(text_, open);
  return *found;
}

// Where the call recogniser would find the opening bracket of `text` and where
// the walk closes it again. The recogniser walks every prefix exactly as it
// walks the whole text, so both offsets hold for every prefix long enough to
// contain them.
std::optional<ChainFacts::CallShape> ChainFacts::call_shape(const SpanString& text, char open) {
  const std::string_view v = text.view();
  size_t bracket = 0;
  if (v.substr(0, 2) == "->") {
    if (v.size() < 3 || v[2] != open) return std::nullopt;
    bracket = 2;
  } else {
    Traverser t(v);
    for (;;) {
      TraverseStep s = t.next();
      if (s.status != TraverseStep::kOk) return std::nullopt;
      if (s.depth == 1 && s.top == static_cast<uint8_t>(open)) {
        bracket = s.index;
        break;
      }
      if (s.depth == 0 || s.top == '`' || (s.depth == 1 && s.top == '{')) continue;
      return std::nullopt;
    }
  }
  std::optional<size_t> close = fast::closing_bracket(text, bracket);
  if (!close) return std::nullopt;
  return CallShape{bracket, *close};
}

bool ChainFacts::may_be_claimed(const SpanString& prefix) {
  if (prefix.start() != text_.start() || prefix.empty()) return true;
  const std::string_view v = prefix.view();
  const size_t n = v.size();
  // combine and if-then-else claim by their first word.
  if (n >= 8 && v.substr(0, 8) == "combine ") return true;
  if (n >= 3 && v.substr(0, 2) == "if" && (v[2] == ' ' || v[2] == '\n')) return true;
  if (v == "true" || v == "false" || v == "null" || v == "++?" || v == "nil") return true;
  // A number: only a prefix that has not yet left the number syntax can be one.
  std::string_view number = (v.back() == 'u') ? v.substr(0, n - 1) : v;
  if (number == "\xE2\x88\x9E") return true;
  if (number.size() <= number_dead_at_ && is_float_text(number)) return true;
  // Exactly one "=>" makes an implication.
  auto arrows = std::upper_bound(arrow_ends_.begin(), arrow_ends_.end(), n) - arrow_ends_.begin();
  if (arrows == 1) return true;
  // A call or an ultra-concise combine must end with the bracket that closes
  // its opening bracket.
  const char last = v.back();
  if (last == ')' || last == '}') {
    const std::optional<CallShape>& s = shape(last == ')' ? '(' : '{');
    if (s && s->open < n && s->close == n - 1) return true;
  }
  // Strings, lists and records would have to be enclosed by one pair of quotes
  // or brackets; predicate literals and variables allow no operator or dot.
  return false;
}

}  // namespace velorin::parser
