// The direct reading of plain statements. Every construct it accepts is one
// whose general parse is settled by the text alone: no keyword, quote form,
// reserved name or run of characters that would send a trial or a split
// elsewhere. Whatever it is unsure of, it declines.
#include "velorin/parser/plain_rule.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/parser/expression.h"
#include "velorin/parser/nodes.h"

namespace velorin::parser {

bool& plain_rules_enabled() {
  thread_local bool enabled = true;
  return enabled;
}

namespace {

// Longer statements are left to the general parser, which also enforces the
// limits on nesting and tree text; a plain statement this short stays far
// within them.
constexpr size_t kLongestPlain = size_t{1} << 16;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return is_lower(c) || is_upper(c) || is_digit(c) || c == '_'; }
bool is_operator_char(char c) {
  return c == '+' || c == '-' || c == '*' || c == '/' || c == '%' || c == '<' || c == '>' || c == '=' || c == '!';
}

// Words that mean something to some trial or split of a statement; a name
// spelled like one is left to the general parser.
bool is_keyword(std::string_view w) {
  switch (w.size()) {
    case 2: return w == "if" || w == "in" || w == "is";
    case 3: return w == "not";
    case 4: return w == "then" || w == "else";
    case 5: return w == "limit";
    case 6: return w == "cantbe" || w == "import";
    case 7: return w == "combine" || w == "couldbe";
    case 8: return w == "distinct" || w == "shouldbe" || w == "order_by";
    default: return false;
  }
}
// Whether the text holds, as part of any text, one of the words the head is
// searched for before its call is parsed: «couldbe», «cantbe», «shouldbe»,
// «limit», «order_by», «distinct». One pass, trying a word only where its
// first letter stands, instead of a search of the whole text per word.
bool holds_head_word(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    switch (text[i]) {
      case 'c':
        if (rest.starts_with("couldbe") || rest.starts_with("cantbe")) return true;
        break;
      case 's':
        if (rest.starts_with("shouldbe")) return true;
        break;
      case 'l':
        if (rest.starts_with("limit")) return true;
        break;
      case 'o':
        if (rest.starts_with("order_by")) return true;
        break;
      case 'd':
        if (rest.starts_with("distinct")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// A variable as parse_expression reads it, without the reserved «x_» names.
bool is_usable_variable(std::string_view word) {
  return is_plain_variable(word) && !word.starts_with("x_") && !is_keyword(word);
}

// The operators of expressions, in the order the infix parser tries them:
// an expression is split at the last occurrence of the first of them it
// holds. None is part of another that is tried later, so in text whose
// operands hold no operator characters, the first one found is a real one.
constexpr std::string_view kOperators[] = {"==", "<=", ">=", "<", ">", "!=", "++", "+", "-", "*", "/", "%"};
// Those before this position compare; a body conjunct needs exactly one.
constexpr int kComparisons = 6;

int operator_rank(std::string_view op) {
  for (int r = 0; r < static_cast<int>(std::size(kOperators)); ++r)
    if (op == kOperators[r]) return r;
  return -1;
}

// Past these, a statement is left to the general parser, which bounds them.
constexpr size_t kMostOperands = 64;
constexpr int kDeepest = 32;
// Every expression keeps its source text, so nested chains and combines copy
// the same text many times over. Past this many bytes of copies, a statement
// is left to the general parser, which bounds the text of its tree; below it
// the bound is far off, and so is the bound on the weight of a rule for its
// normal form.
constexpr size_t kMostCopied = size_t{8} << 20;

// One operand of an expression: its text and its expression node.
struct Operand {
  size_t begin = 0;
  size_t end = 0;
  Json node;
  // A call, record or combine: text before it could join it into a name.
  bool bracketed = false;
};

struct Link {
  int rank;
  bool blank_before;
  bool blank_after;
};

// Operands with operators between them, as written.
struct Chain {
  std::vector<Operand> operands;
  std::vector<Link> links;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : v_(text) {}

  // The rule, and when `facts` is given, what rule_facts would say of it.
  std::optional<Json> rule(RuleFacts* facts) {
    bool aggregated = false;
    std::optional<Json> head = call(/*head=*/true, &aggregated);
    if (!head) return std::nullopt;
    if (holds_head_word(v_.substr(0, at_))) return std::nullopt;
    skip_blanks();
    bool distinct = false;
    if (v_.substr(at_).starts_with("distinct")) {
      at_ += 8;
      if (at_ < v_.size() && is_word(v_[at_])) return std::nullopt;
      distinct = true;
      skip_blanks();
    }
    // The general parser refuses aggregated fields without «distinct».
    if (aggregated && !distinct) return std::nullopt;
    std::optional<Json> body;
    if (at_ < v_.size()) {
      if (!v_.substr(at_).starts_with(":-")) return std::nullopt;
      at_ += 2;
      body = this->body();
      if (!body) return std::nullopt;
    }
    if (facts != nullptr) {
      // The head's name runs up to its bracket; every field of the head is an
      // object, aggregating exactly when it was read as an aggregation.
      facts->name.emplace(v_.substr(0, v_.find('(')));
      facts->distinct = distinct;
      facts->aggregating = aggregated;
    }
    // The keys go in in their sorted order.
    JsonObject rule;
    rule.entries().reserve(4);
    if (body) nodes::put(rule, "body", std::move(*body));
    if (distinct) nodes::put(rule, "distinct_denoted", true);
    nodes::put(rule, "full_text", v_);
    nodes::put(rule, "head", std::move(*head));
    return Json(std::move(rule));
  }

 private:
  class Deeper {
   public:
    explicit Deeper(int& depth) : depth_(depth) { ++depth_; }
    ~Deeper() { --depth_; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;

   private:
    int& depth_;
  };

  char peek() const { return at_ < v_.size() ? v_[at_] : '\0'; }
  // Books `bytes` of source text copied into the tree; false past the bound.
  bool book(size_t bytes) {
    copied_ += bytes;
    return copied_ <= kMostCopied;
  }
  void skip_blanks() {
    while (at_ < v_.size() && is_blank(v_[at_])) ++at_;
  }
  std::string_view word_from(size_t begin) {
    at_ = begin;
    while (at_ < v_.size() && is_word(v_[at_])) ++at_;
    return v_.substr(begin, at_ - begin);
  }

  // «Name(fields)», the name starting with a capital (after an «@» in a
  // head) and the bracket right after it. `aggregated` is set when a head
  // field aggregates.
  std::optional<Json> call(bool head, bool* aggregated = nullptr) {
    const size_t begin = at_;
    if (head && peek() == '@') ++at_;
    if (!is_upper(peek())) return std::nullopt;
    word_from(at_);
    const std::string_view name = v_.substr(begin, at_ - begin);
    if (peek() != '(') return std::nullopt;
    ++at_;
    JsonArray fields;
    if (!fields_up_to(')', head, aggregated, fields)) return std::nullopt;
    return nodes::call_node(std::string(name), nodes::record_of(std::move(fields)));
  }

  // Positional fields, then named ones «name: value» and «name:» (and in a
  // head, aggregated ones «name? Op= value»), up to and including `close`.
  bool fields_up_to(char close, bool aggregation_allowed, bool* aggregated, JsonArray& fields) {
    Deeper deeper(depth_);
    if (depth_ > kDeepest) return false;
    skip_blanks();
    if (peek() == close) {
      ++at_;
      return true;
    }
    bool named = false;
    fields.reserve(4);
    for (size_t position = 0;; ++position) {
      skip_blanks();
      const size_t start = at_;
      std::optional<Json> field;
      if (is_lower(peek()) || peek() == '_') {
        const std::string_view name = word_from(start);
        if (peek() == ':') {
          ++at_;
          // «:-», «:=» and «::» mean something else.
          if (peek() == '-' || peek() == '=' || peek() == ':') return false;
          if (is_keyword(name)) return false;
          skip_blanks();
          if (peek() == ',' || peek() == close) {
            if (!is_usable_variable(name)) return false;
            field = nodes::expression_field(Json(name), nodes::variable_expression(name));
          } else {
            std::optional<Json> value = expression(/*with_equals=*/true);
            if (!value) return false;
            field = nodes::expression_field(Json(name), std::move(*value));
          }
          named = true;
        } else if (peek() == '?' && aggregation_allowed) {
          if (is_keyword(name)) return false;
          ++at_;
          field = aggregated_field(name);
          if (!field) return false;
          *aggregated = true;
          named = true;
        } else {
          at_ = start;
        }
      }
      if (!field) {
        if (named) return false;  // the general parser reports this
        std::optional<Json> value = expression(/*with_equals=*/true);
        if (!value) return false;
        field = nodes::positional_field(position, std::move(*value));
      }
      fields.push_back(std::move(*field));
      skip_blanks();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != close) return false;
      ++at_;
      return true;
    }
  }

  // After «name?»: «Op= value», Op a capitalised word or one of + * ++. The
  // value holds no "=", so the general parser's split at "=" finds one.
  std::optional<Json> aggregated_field(std::string_view name) {
    skip_blanks();
    const size_t begin = at_;
    if (is_upper(peek())) {
      word_from(at_);
    } else {
      while (peek() == '+' || peek() == '*') ++at_;
    }
    const std::string_view op = v_.substr(begin, at_ - begin);
    if (!(op == "+" || op == "*" || op == "++" || (!op.empty() && is_upper(op[0])))) return std::nullopt;
    if (peek() != '=') return std::nullopt;
    ++at_;
    skip_blanks();
    std::optional<Json> argument = expression(/*with_equals=*/false);
    if (!argument || !book(at_ - begin)) return std::nullopt;
    Json aggregation = nodes::object("argument", std::move(*argument), "expression_heritage",
                                     v_.substr(begin, at_ - begin), "operator", op);
    return nodes::object("field", name, "value", nodes::object("aggregation", std::move(aggregation)));
  }

  // A variable, an unsigned decimal number, a double-quoted string without
  // backslashes, line breaks or non-ASCII bytes, a predicate name, a call, or
  // a record literal.
  std::optional<Operand> operand() {
    const size_t begin = at_;
    const char c = peek();
    if (c == '"') {
      ++at_;
      while (at_ < v_.size() && v_[at_] != '"') {
        const auto u = static_cast<unsigned char>(v_[at_]);
        if (u < 0x20 || u >= 0x7f || u == '\\') return std::nullopt;
        ++at_;
      }
      if (at_ >= v_.size()) return std::nullopt;
      ++at_;
      // «"""» opens the third string form.
      if (peek() == '"') return std::nullopt;
      const std::string_view text = v_.substr(begin + 1, at_ - begin - 2);
      return finished(begin, "literal", nodes::object("the_string", nodes::object("the_string", text)), false);
    }
    if (is_digit(c)) {
      while (is_digit(peek())) ++at_;
      if (peek() == '.' && at_ + 1 < v_.size() && is_digit(v_[at_ + 1])) {
        ++at_;
        while (is_digit(peek())) ++at_;
      }
      if (is_word(peek()) || peek() == '.' || at_ - begin > 18) return std::nullopt;
      return finished(begin, "literal",
                      nodes::object("the_number", nodes::object("number", v_.substr(begin, at_ - begin))), false);
    }
    if (is_lower(c) || c == '_') {
      const std::string_view name = word_from(begin);
      if (!is_usable_variable(name)) return std::nullopt;
      if (peek() != '.') return Operand{begin, at_, nodes::variable_expression(name), false};
      std::optional<Json> subscript = subscripts(begin, nodes::variable_expression(name));
      if (!subscript) return std::nullopt;
      return finished(begin, "subscript", std::move(*subscript), false);
    }
    if (is_upper(c)) {
      // «Inf» and «NaN» are numbers.
      const std::string_view name = word_from(begin);
      if (is_number_text(name)) return std::nullopt;
      if (peek() == '(') {
        at_ = begin;
        std::optional<Json> c = call(/*head=*/false);
        if (!c) return std::nullopt;
        return finished(begin, "call", std::move(*c), true);
      }
      if (peek() == '{') {
        std::optional<Json> c = combine(begin, name);
        if (!c) return std::nullopt;
        return finished(begin, "combine", std::move(*c), true);
      }
      // Any other bracket or a dot after the name makes something else.
      if (peek() == '[' || peek() == '.') return std::nullopt;
      return finished(begin, "literal", nodes::object("the_predicate", nodes::object("predicate_name", name)), false);
    }
    if (c == '{') {
      ++at_;
      JsonArray fields;
      if (!fields_up_to('}', /*aggregation_allowed=*/false, nullptr, fields)) return std::nullopt;
      return finished(begin, "record", nodes::record_of(std::move(fields)), true);
    }
    return std::nullopt;
  }

  // The operand from `begin` up to here: the node {key: value} with the
  // operand's text as its heritage, built in its final order at once.
  std::optional<Operand> finished(size_t begin, std::string_view key, Json value, bool bracketed) {
    if (!book(at_ - begin)) return std::nullopt;
    return Operand{begin, at_, nodes::wrapped(key, std::move(value), v_.substr(begin, at_ - begin)), bracketed};
  }

  // «r.a.b» after the variable r (which starts at `begin`): each level a
  // subscript of the one before, named in lower-case letters, digits and
  // underscores. The outermost level, without its heritage.
  std::optional<Json> subscripts(size_t begin, Json record) {
    for (;;) {
      ++at_;
      const size_t name = at_;
      while (is_lower(peek()) || is_digit(peek()) || peek() == '_') ++at_;
      // A capital in the name is an error, left to the general parser to
      // report; a keyword after the dot would be cut at as a word.
      if (at_ == name || is_word(peek()) || is_keyword(v_.substr(name, at_ - name))) return std::nullopt;
      Json node = nodes::object("record", std::move(record), "subscript",
                                nodes::literal("the_symbol", nodes::object("symbol", v_.substr(name, at_ - name))));
      if (peek() != '.') {
        // A bracket after it makes a call or an array subscript of it.
        if (peek() == '(' || peek() == '[' || peek() == '{') return std::nullopt;
        return node;
      }
      if (!book(at_ - begin)) return std::nullopt;
      record = nodes::wrapped("subscript", std::move(node), v_.substr(begin, at_ - begin));
    }
  }

  // «Op{argument}» or «Op{argument :- conjuncts}» after the name Op, which
  // starts at `begin`: the combine, without its heritage.
  std::optional<Json> combine(size_t begin, std::string_view op) {
    Deeper deeper(depth_);
    if (depth_ > kDeepest) return std::nullopt;
    ++at_;
    skip_blanks();
    std::optional<Json> argument = expression(/*with_equals=*/true);
    if (!argument) return std::nullopt;
    skip_blanks();
    std::optional<JsonArray> conjuncts;
    if (v_.substr(at_).starts_with(":-")) {
      at_ += 2;
      conjuncts.emplace();
      for (;;) {
        skip_blanks();
        std::optional<Json> c = conjunct();
        if (!c) return std::nullopt;
        conjuncts->push_back(std::move(*c));
        skip_blanks();
        if (peek() != ',') break;
        ++at_;
      }
    }
    if (peek() != '}') return std::nullopt;
    ++at_;
    if (!book(2 * (at_ - begin))) return std::nullopt;
    return build_tree_for_combine(std::move(*argument), std::string(op), std::move(conjuncts),
                                  v_.substr(begin, at_ - begin));
  }

  // Operands with operators between them, up to the first text that is
  // neither. `with_equals` admits the operators that hold "=".
  std::optional<Chain> chain(Operand first, bool with_equals) {
    Chain chain;
    chain.operands.push_back(std::move(first));
    for (;;) {
      const size_t end = at_;
      skip_blanks();
      const bool blank_before = at_ > end;
      const size_t op_begin = at_;
      while (is_operator_char(peek())) ++at_;
      if (at_ == op_begin) {
        at_ = end;
        break;
      }
      const std::string_view op = v_.substr(op_begin, at_ - op_begin);
      const int rank = operator_rank(op);
      if (rank < 0 || (!with_equals && op.find('=') != std::string_view::npos)) return std::nullopt;
      const size_t after = at_;
      skip_blanks();
      chain.links.push_back({rank, blank_before, at_ > after});
      std::optional<Operand> next = operand();
      if (!next) return std::nullopt;
      chain.operands.push_back(std::move(*next));
      if (chain.operands.size() > kMostOperands) return std::nullopt;
    }
    // «x+F(a)» or «x-{a: 1}» would read as one call or combine: operators
    // next to a bracketed operand must stand apart.
    bool bracketed = false;
    for (const Operand& o : chain.operands) bracketed = bracketed || o.bracketed;
    if (bracketed)
      for (const Link& l : chain.links)
        if (!l.blank_before || !l.blank_after) return std::nullopt;
    return chain;
  }

  // The expression node of operands [first, last]: split at the last
  // occurrence of the first operator in the table, as the infix parser does.
  std::optional<Json> tree(Chain& chain, size_t first, size_t last) {
    if (first == last) return std::move(chain.operands[first].node);
    size_t at = first;
    for (size_t k = first; k < last; ++k)
      if (chain.links[k].rank <= chain.links[at].rank) at = k;
    const size_t begin = chain.operands[first].begin;
    const size_t end = chain.operands[last].end;
    if (!book(end - begin)) return std::nullopt;
    std::optional<Json> left = tree(chain, first, at);
    if (!left) return std::nullopt;
    std::optional<Json> right = tree(chain, at + 1, last);
    if (!right) return std::nullopt;
    return nodes::wrapped("call",
                          nodes::operator_call(std::string(kOperators[chain.links[at].rank]), std::move(*left),
                                               std::move(*right)),
                          v_.substr(begin, end - begin));
  }

  // Whether an operator character is next after any blanks.
  bool operator_follows() const {
    size_t i = at_;
    while (i < v_.size() && is_blank(v_[i])) ++i;
    return i < v_.size() && is_operator_char(v_[i]);
  }

  // Whether the word is next, with a blank (or the end) after it.
  bool word_next(std::string_view word) const {
    if (!v_.substr(at_).starts_with(word)) return false;
    return at_ + word.size() == v_.size() || is_blank(v_[at_ + word.size()]);
  }

  // Skips blanks (at least one) up to the word, which must follow.
  bool blank_then_word(std::string_view word) {
    const size_t end = at_;
    skip_blanks();
    return at_ > end && word_next(word);
  }

  // «if c then a else b», the conditional taking the whole expression.
  std::optional<Json> conditional(bool with_equals) {
    const size_t begin = at_;
    // Only a blank or a line break after «if» makes a conditional.
    if (at_ + 2 >= v_.size() || (v_[at_ + 2] != ' ' && v_[at_ + 2] != '\n')) return std::nullopt;
    at_ += 2;
    skip_blanks();
    std::optional<Json> condition = chain_expression(with_equals);
    if (!condition || !blank_then_word("then")) return std::nullopt;
    at_ += 4;
    skip_blanks();
    std::optional<Json> consequence = chain_expression(with_equals);
    if (!consequence || !blank_then_word("else")) return std::nullopt;
    at_ += 4;
    skip_blanks();
    std::optional<Json> otherwise = chain_expression(with_equals);
    if (!otherwise) return std::nullopt;
    if (!book(at_ - begin)) return std::nullopt;
    JsonArray branches;
    branches.push_back(nodes::object("condition", std::move(*condition), "consequence", std::move(*consequence)));
    return nodes::wrapped("implication",
                          nodes::object("if_then", Json(std::move(branches)), "otherwise", std::move(*otherwise)),
                          v_.substr(begin, at_ - begin));
  }

  std::optional<Json> expression(bool with_equals) {
    if (word_next("if")) return conditional(with_equals);
    return chain_expression(with_equals);
  }

  // Operands and operators only.
  std::optional<Json> chain_expression(bool with_equals) {
    std::optional<Operand> first = operand();
    if (!first) return std::nullopt;
    // Most values are one operand.
    if (!operator_follows()) return std::move(first->node);
    std::optional<Chain> c = chain(std::move(*first), with_equals);
    if (!c) return std::nullopt;
    return tree(*c, 0, c->operands.size() - 1);
  }

  // A call, a negated call, or a comparison.
  std::optional<Json> conjunct() {
    const size_t begin = at_;
    if (peek() == '~') {
      ++at_;
      skip_blanks();
      std::optional<Json> c = call(/*head=*/false);
      if (!c || !book(2 * (at_ - begin))) return std::nullopt;
      JsonArray negated;
      negated.push_back(nodes::predicate_of(std::move(*c)));
      return negation_node(v_.substr(begin, at_ - begin), nodes::conjunction_of(std::move(negated)));
    }
    if (is_upper(peek())) {
      std::optional<Json> c = call(/*head=*/false);
      if (!c) return std::nullopt;
      return nodes::predicate_of(std::move(*c));
    }
    std::optional<Operand> first = operand();
    if (!first) return std::nullopt;
    std::optional<Chain> c = chain(std::move(*first), /*with_equals=*/true);
    if (!c) return std::nullopt;
    // Exactly one comparison; being first in the table, it is where the
    // proposition splits.
    size_t at = c->links.size();
    for (size_t k = 0; k < c->links.size(); ++k) {
      if (c->links[k].rank >= kComparisons) continue;
      if (at != c->links.size()) return std::nullopt;
      at = k;
    }
    if (at == c->links.size()) return std::nullopt;
    const std::string_view op = kOperators[c->links[at].rank];
    // «x 1<= y» would read as a concise combine with the operator «1<».
    if (op != "==" && op.find('=') != std::string_view::npos && !c->links[at].blank_before) return std::nullopt;
    std::optional<Json> left = tree(*c, 0, at);
    if (!left) return std::nullopt;
    std::optional<Json> right = tree(*c, at + 1, c->operands.size() - 1);
    if (!right) return std::nullopt;
    if (op == "==")
      return nodes::object("unification",
                           nodes::object("left_hand_side", std::move(*left), "right_hand_side", std::move(*right)));
    return nodes::predicate_of(nodes::operator_call(std::string(op), std::move(*left), std::move(*right)));
  }

  // Conjuncts separated by commas, up to the end, as a conjunction (the
  // normal form puts a lone conjunct into one too).
  std::optional<Json> body() {
    JsonArray conjuncts;
    for (;;) {
      skip_blanks();
      std::optional<Json> c = conjunct();
      if (!c) return std::nullopt;
      conjuncts.push_back(std::move(*c));
      skip_blanks();
      if (at_ == v_.size()) break;
      if (peek() != ',') return std::nullopt;
      ++at_;
    }
    return nodes::conjunction_of(std::move(conjuncts));
  }

  std::string_view v_;
  size_t at_ = 0;
  int depth_ = 0;
  size_t copied_ = 0;
};

}  // namespace

std::optional<Json> parse_plain_rule(const SpanString& statement, RuleFacts* facts) {
  if (!plain_rules_enabled() || fun_mode() || statement.size() > kLongestPlain) return std::nullopt;
  return Reader(statement.view()).rule(facts);
}

}  // namespace velorin::parser
