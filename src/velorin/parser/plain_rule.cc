// The direct reading of plain statements. Every construct it accepts is one
// whose general parse is settled by the text alone: no keyword, bracket,
// quote form, operator chain or reserved name that would send a trial or a
// split elsewhere. Whatever it is unsure of, it declines.
#include "velorin/parser/plain_rule.h"

#include <string>
#include <string_view>
#include <utility>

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
  return c == '+' || c == '-' || c == '*' || c == '<' || c == '>' || c == '=' || c == '!';
}

// Words that mean something to some trial or split of a statement; a name
// spelled like one is left to the general parser.
constexpr std::string_view kKeywords[] = {"if",    "then",     "else",    "in",     "is",       "not",
                                          "combine", "distinct", "couldbe", "cantbe", "shouldbe", "limit",
                                          "order_by", "import"};
// The words the head is searched for (as parts of any text) before its call
// is parsed.
constexpr std::string_view kHeadWords[] = {"couldbe", "cantbe", "shouldbe", "limit", "order_by", "distinct"};

bool is_keyword(std::string_view word) {
  for (std::string_view k : kKeywords)
    if (word == k) return true;
  return false;
}

// A variable as parse_expression reads it, without the reserved «x_» names.
bool is_usable_variable(std::string_view word) {
  return is_plain_variable(word) && !word.starts_with("x_") && !is_keyword(word);
}

// Operators between two operands of an expression, and between the two sides
// of a comparison in a body. Each is the first operator of the table that
// occurs in «a op b» when the operands hold no operator characters.
bool is_expression_operator(std::string_view op) {
  return op == "+" || op == "-" || op == "*" || op == "++" || op == "==" || op == "!=" || op == "<" ||
         op == ">" || op == "<=" || op == ">=";
}
bool is_comparison(std::string_view op) {
  return op == "==" || op == "!=" || op == "<" || op == ">" || op == "<=" || op == ">=";
}

struct Operand {
  enum Kind { kVariable, kNumber, kString } kind;
  std::string_view text;  // as written, quotes included
};

class Reader {
 public:
  explicit Reader(std::string_view text) : v_(text) {}

  std::optional<Json> rule() {
    std::optional<Json> head = call(/*head=*/true);
    if (!head) return std::nullopt;
    const size_t call_end = at_;
    for (std::string_view word : kHeadWords)
      if (v_.substr(0, call_end).find(word) != std::string_view::npos) return std::nullopt;
    skip_blanks();
    bool distinct = false;
    if (v_.substr(at_).starts_with("distinct")) {
      at_ += 8;
      if (at_ < v_.size() && is_word(v_[at_])) return std::nullopt;
      distinct = true;
      skip_blanks();
    }
    std::optional<Json> body;
    if (at_ < v_.size()) {
      if (!v_.substr(at_).starts_with(":-")) return std::nullopt;
      at_ += 2;
      body = this->body();
      if (!body) return std::nullopt;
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
  char peek() const { return at_ < v_.size() ? v_[at_] : '\0'; }
  void skip_blanks() {
    while (at_ < v_.size() && is_blank(v_[at_])) ++at_;
  }
  std::string_view word_from(size_t begin) {
    at_ = begin;
    while (at_ < v_.size() && is_word(v_[at_])) ++at_;
    return v_.substr(begin, at_ - begin);
  }
  std::string_view operator_run() {
    const size_t begin = at_;
    while (at_ < v_.size() && is_operator_char(v_[at_])) ++at_;
    return v_.substr(begin, at_ - begin);
  }

  // «Name(fields)», the name starting with a capital and the bracket right
  // after it.
  std::optional<Json> call(bool head) {
    if (!is_upper(peek())) return std::nullopt;
    const std::string_view name = word_from(at_);
    if (peek() != '(') return std::nullopt;
    ++at_;
    JsonArray fields;
    if (!fields_up_to_bracket(fields, head)) return std::nullopt;
    return nodes::call_node(std::string(name), nodes::record_of(std::move(fields)));
  }

  // Named fields «name: value» and «name:», after any positional ones, up to
  // and including the closing bracket.
  bool fields_up_to_bracket(JsonArray& fields, bool head) {
    (void)head;  // aggregated fields, the only difference of a head, are not plain
    skip_blanks();
    if (peek() == ')') {
      ++at_;
      return true;
    }
    bool named = false;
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
          if (peek() == ',' || peek() == ')') {
            if (!is_usable_variable(name)) return false;
            field = nodes::expression_field(Json(name), variable(name));
          } else {
            std::optional<Json> value = expression();
            if (!value) return false;
            field = nodes::expression_field(Json(name), std::move(*value));
          }
          named = true;
        } else {
          at_ = start;
        }
      }
      if (!field) {
        if (named) return false;  // the general parser reports this
        std::optional<Json> value = expression();
        if (!value) return false;
        field = nodes::positional_field(position, std::move(*value));
      }
      fields.push_back(std::move(*field));
      skip_blanks();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != ')') return false;
      ++at_;
      return true;
    }
  }

  // A variable, an unsigned decimal number, or a double-quoted string without
  // backslashes, line breaks or non-ASCII bytes.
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
      return Operand{Operand::kString, v_.substr(begin, at_ - begin)};
    }
    if (is_digit(c)) {
      while (is_digit(peek())) ++at_;
      if (peek() == '.' && at_ + 1 < v_.size() && is_digit(v_[at_ + 1])) {
        ++at_;
        while (is_digit(peek())) ++at_;
      }
      if (is_word(peek()) || peek() == '.' || at_ - begin > 18) return std::nullopt;
      return Operand{Operand::kNumber, v_.substr(begin, at_ - begin)};
    }
    if (is_lower(c) || c == '_') {
      const std::string_view name = word_from(begin);
      if (!is_usable_variable(name)) return std::nullopt;
      return Operand{Operand::kVariable, name};
    }
    return std::nullopt;
  }

  // What parse_expression builds for an operand.
  static Json variable(std::string_view name) {
    return nodes::sorted_object(nodes::entry("expression_heritage", name),
                                nodes::entry("variable", nodes::sorted_object(nodes::entry("var_name", name))));
  }
  static Json expression_of(const Operand& operand) {
    Json node;
    switch (operand.kind) {
      case Operand::kVariable:
        return variable(operand.text);
      case Operand::kNumber:
        node = nodes::number_literal(std::string(operand.text));
        break;
      case Operand::kString:
        node = nodes::literal("the_string", nodes::object("the_string", std::string(operand.text.substr(
                                                                            1, operand.text.size() - 2))));
        break;
    }
    nodes::add_heritage(node, operand.text);
    return node;
  }

  // An operand, or two with an operator between them.
  std::optional<Json> expression() {
    const size_t begin = at_;
    std::optional<Operand> left = operand();
    if (!left) return std::nullopt;
    const size_t left_end = at_;
    skip_blanks();
    if (!is_operator_char(peek())) {
      at_ = left_end;
      return expression_of(*left);
    }
    const std::string_view op = operator_run();
    if (!is_expression_operator(op)) return std::nullopt;
    skip_blanks();
    std::optional<Operand> right = operand();
    if (!right) return std::nullopt;
    Json node = nodes::single("call", nodes::operator_call(std::string(op), expression_of(*left), expression_of(*right)));
    nodes::add_heritage(node, v_.substr(begin, at_ - begin));
    return node;
  }

  // A call or a comparison.
  std::optional<Json> conjunct() {
    if (is_upper(peek())) {
      std::optional<Json> c = call(/*head=*/false);
      if (!c) return std::nullopt;
      return nodes::predicate_of(std::move(*c));
    }
    std::optional<Operand> left = operand();
    if (!left) return std::nullopt;
    skip_blanks();
    const std::string_view op = operator_run();
    if (!is_comparison(op)) return std::nullopt;
    skip_blanks();
    std::optional<Operand> right = operand();
    if (!right) return std::nullopt;
    if (op == "==")
      return nodes::object("unification", nodes::object("left_hand_side", expression_of(*left), "right_hand_side",
                                                        expression_of(*right)));
    return nodes::predicate_of(nodes::operator_call(std::string(op), expression_of(*left), expression_of(*right)));
  }

  // Conjuncts separated by commas, up to the end: one conjunct stands alone,
  // several form a conjunction.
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
    if (conjuncts.size() == 1) return std::move(conjuncts[0]);
    return nodes::conjunction_of(std::move(conjuncts));
  }

  std::string_view v_;
  size_t at_ = 0;
};

}  // namespace

std::optional<Json> parse_plain_rule(const SpanString& statement) {
  if (!plain_rules_enabled() || fun_mode() || statement.size() > kLongestPlain) return std::nullopt;
  return Reader(statement.view()).rule();
}

}  // namespace velorin::parser
