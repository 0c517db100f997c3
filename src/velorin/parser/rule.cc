// One rule statement: «Head(fields) [= value | Op= value] [distinct]
// [order_by ...] [limit ...] [couldbe] [cantbe] [shouldbe] [:- body]»; the
// words are taken off the end of the head, the flag words first.
#include <iterator>
#include <string>
#include <utility>

#include "velorin/parser/expression.h"
#include "velorin/parser/nesting.h"
#include "velorin/parser/nodes.h"
#include "velorin/parser/parse.h"
#include "velorin/parser/walk_index.h"
#include "velorin/parser/walker.h"

namespace velorin::parser {

namespace {

struct DenotationKind {
  std::string_view keyword;
  bool with_arguments;
  std::string_view key;
};

// The flag words end the head, in any order among themselves.
constexpr DenotationKind kFlags[] = {
    {"couldbe", false, "couldbe_denoted"},
    {"cantbe", false, "cantbe_denoted"},
    {"shouldbe", false, "shouldbe_denoted"},
};
// Then «limit ...» and «order_by ...», taken off the head in this order.
constexpr DenotationKind kWithArguments[] = {
    {"limit", true, "limit_denoted"},
    {"order_by", true, "orderby_denoted"},
};

// The head is cut at depth 0 from a statement that was walked without error,
// so walking it again cannot fail either: a keyword that is not even a
// substring of it cannot split it, and the walk can be skipped.
//
// Which keywords occur in the head is found in one pass over the head as
// first cut off the body; every later head is a part of it, so a keyword
// missing from the first is missing from all of them.
class HeadWords {
 public:
  explicit HeadWords(std::string_view head) {
    for (size_t i = 0; i < head.size(); ++i) {
      const std::string_view rest = head.substr(i);
      switch (head[i]) {
        case 'c':
          if (rest.starts_with("couldbe")) found_ |= bit("couldbe");
          if (rest.starts_with("cantbe")) found_ |= bit("cantbe");
          break;
        case 's':
          if (rest.starts_with("shouldbe")) found_ |= bit("shouldbe");
          break;
        case 'l':
          if (rest.starts_with("limit")) found_ |= bit("limit");
          break;
        case 'o':
          if (rest.starts_with("order_by")) found_ |= bit("order_by");
          break;
        case 'd':
          if (rest.starts_with("distinct")) found_ |= bit("distinct");
          break;
        default:
          break;
      }
    }
  }

  bool may_hold(const SpanString& head, std::string_view keyword) const {
    return (found_ & bit(keyword)) != 0 && head.view().find(keyword) != std::string_view::npos;
  }

 private:
  // The keywords differ in their first two letters.
  static unsigned bit(std::string_view keyword) {
    switch (keyword[0]) {
      case 'c': return keyword[1] == 'o' ? 1u : 2u;
      case 's': return 4u;
      case 'l': return 8u;
      case 'o': return 16u;
      case 'd': return 32u;
      default: return ~0u;
    }
  }

  unsigned found_ = 0;
};

// Takes the trailing flag words off the head. Each round takes every flag
// word that ends the head, so «couldbe cantbe» and «cantbe couldbe» both
// work; a flag word anywhere else fails as grab_denotation reports it.
SpanString grab_flags(SpanString head, const HeadWords& words, bool (&taken)[std::size(kFlags)]) {
  for (bool progressed = true; progressed;) {
    progressed = false;
    for (size_t i = 0; i < std::size(kFlags); ++i) {
      if (taken[i] || !words.may_hold(head, kFlags[i].keyword)) continue;
      std::vector<SpanString> pieces = fast::split(head, kFlags[i].keyword);
      if (pieces.size() >= 3) throw ParsingException("Too many denotations.", head);
      if (pieces.size() == 2 && pieces[1].empty()) {
        head = pieces[0];
        taken[i] = progressed = true;
      }
    }
  }
  for (size_t i = 0; i < std::size(kFlags); ++i)
    if (!taken[i] && words.may_hold(head, kFlags[i].keyword))
      head = grab_denotation(head, kFlags[i].keyword, kFlags[i].with_arguments).head;
  return head;
}

bool has_aggregated_field(const Json& call) {
  for (const Json& field : call.at("record").at("field_value").as_array()) {
    const Json* value = field.get("value");
    if (value != nullptr && value->is_object() && value->has("aggregation")) return true;
  }
  return false;
}

}  // namespace

Denotation grab_denotation(const SpanString& head, std::string_view keyword, bool with_arguments) {
  std::vector<SpanString> pieces = fast::split(head, keyword);
  if (pieces.size() >= 3) throw ParsingException("Too many denotations.", head);
  if (pieces.size() == 1) return {head, std::nullopt};
  if (!with_arguments) {
    if (!pieces[1].empty()) throw ParsingException("Too many denotations or incorrect place.", head);
    return {pieces[0], Json(true)};
  }
  const SpanString arguments = fast::strip(pieces[1]);
  if (arguments.view().starts_with("(")) throw ParsingException("Can not parse denotations when extracting.", head);
  return {pieces[0], parse_record_internals(arguments, /*is_record_literal=*/false, /*aggregation_allowed=*/false)};
}

namespace {

// Where the call part of a head ends when the walk up to its first "(" is
// plain text and the index finds the bracket closing it; 0 otherwise.
size_t plain_call_end(const SpanString& head) {
  const std::string_view v = head.view();
  const size_t open = v.find('(');
  if (open == std::string_view::npos) return 0;
  for (size_t i = 0; i < open; ++i)
    if (walker::kSpecialOutside[static_cast<unsigned char>(v[i])]) return 0;
  const std::optional<size_t> close = fast::closing_bracket(head, open);
  return close ? *close + 1 : 0;
}

}  // namespace

HeadCall parse_head_call(const SpanString& head, bool distinct) {
  // The call part ends where the depth returns to 0 after its first "(".
  size_t call_end = plain_call_end(head);
  if (call_end == 0) {
    Traverser walker(head);
    bool opened = false;
    for (;;) {
      const TraverseStep step = walker.next();
      if (step.status == TraverseStep::kEnd) throw ParsingException("Found no call in rule head.", head);
      if (step.status == TraverseStep::kUnmatched || step.status == TraverseStep::kEolInString)
        throw ParsingException("Parenthesis matches nothing.", head.sub(step.index, step.index + 1));
      if (!opened) {
        opened = step.depth == 1 && step.top == '(' && head[step.index] == '(';
      } else if (step.depth == 0) {
        call_end = step.index + 1;
        break;
      }
    }
  }
  const SpanString call_part = head.sub(0, call_end);
  std::optional<Json> call = parse_call(call_part, /*aggregation_allowed=*/true);
  if (!call) throw ParsingException("Could not parse predicate call.", call_part);

  HeadCall result;
  const SpanString rest = head.sub_from(call_end);
  // Usually nothing follows the call: blank text holds no cut.
  std::vector<SpanString> pieces =
      strip_spaces(rest).empty() ? std::vector<SpanString>{rest} : fast::split_raw(rest, "=");
  if (pieces.size() == 1) {
    if (!strip_spaces(pieces[0]).empty()) throw ParsingException("Unexpected text in the head of a rule.", rest);
  } else if (pieces.size() == 2) {
    const SpanString op = fast::strip(pieces[0]);
    Json value = parse_expression(fast::strip(pieces[1]));
    JsonObject field;
    field.set("field", Json("bralix_value"));
    if (op.empty()) {
      field.set("value", nodes::object("expression", std::move(value)));
    } else {
      JsonObject aggregation;
      aggregation.set("operator", Json(op.view()));
      aggregation.set("argument", std::move(value));
      aggregation.set("expression_heritage", Json(rest.view()));
      field.set("value", nodes::object("aggregation", Json(std::move(aggregation))));
      result.aggregated = true;
    }
    call->at("record").at("field_value").push(Json(std::move(field)));
  } else {
    throw ParsingException("Too many '=' in predicate value.", rest);
  }
  if (!distinct && !result.aggregated && has_aggregated_field(*call))
    throw ParsingException("Aggregation appears in a non-distinct predicate. Did you forget distinct?", head);
  result.call = std::move(*call);
  return result;
}

Json parse_rule(const SpanString& statement) {
  // Every part of the statement is split and stripped many times over; one
  // recorded walk answers all of that.
  StatementIndexScope index(statement, static_cast<size_t>(kMaxNesting));
  std::vector<SpanString> parts = fast::split_raw(statement, ":-");
  if (parts.size() > 2) throw ParsingException("Too many :- in a rule. Did you forget semicolon?", statement);

  bool flags[std::size(kFlags)] = {};
  const HeadWords words(parts[0].view());
  SpanString head = grab_flags(parts[0], words, flags);
  std::optional<Json> denoted[std::size(kWithArguments)];
  for (size_t k = 0; k < std::size(kWithArguments); ++k) {
    const DenotationKind& kind = kWithArguments[k];
    if (!words.may_hold(head, kind.keyword)) continue;
    Denotation d = grab_denotation(head, kind.keyword, kind.with_arguments);
    head = d.head;
    denoted[k] = std::move(d.value);
  }

  std::vector<SpanString> distinct =
      words.may_hold(head, "distinct") ? fast::split(head, "distinct") : std::vector<SpanString>{fast::strip(head)};
  HeadCall head_call;
  bool distinct_denoted = false;
  if (distinct.size() == 2 && distinct[1].empty()) {
    head_call = parse_head_call(distinct[0], /*distinct=*/true);
    distinct_denoted = true;
  } else if (distinct.size() == 1) {
    head_call = parse_head_call(distinct[0], /*distinct=*/false);
    distinct_denoted = head_call.aggregated;
  } else {
    throw ParsingException("Can not parse rule head. Something is wrong with distinct.", statement);
  }
  std::optional<Json> body;
  if (parts.size() == 2) body = parse_proposition(fast::strip(parts[1]));

  // The keys go in in their sorted order, so every one is appended.
  JsonObject rule;
  rule.entries().reserve(4);
  if (body) nodes::put(rule, "body", std::move(*body));
  if (flags[1]) nodes::put(rule, kFlags[1].key, true);  // cantbe_denoted
  if (flags[0]) nodes::put(rule, kFlags[0].key, true);  // couldbe_denoted
  if (distinct_denoted) nodes::put(rule, "distinct_denoted", true);
  nodes::put(rule, "full_text", statement.view());
  nodes::put(rule, "head", std::move(head_call.call));
  if (denoted[0]) nodes::put(rule, kWithArguments[0].key, std::move(*denoted[0]));  // limit_denoted
  if (denoted[1]) nodes::put(rule, kWithArguments[1].key, std::move(*denoted[1]));  // orderby_denoted
  if (flags[2]) nodes::put(rule, kFlags[2].key, true);                              // shouldbe_denoted
  return Json(std::move(rule));
}

}  // namespace velorin::parser
