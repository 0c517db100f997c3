// Calls, records and record internals (field lists), and array subscripts,
// which share the «name(bracketed inside)» recogniser.
#include <algorithm>
#include <string>

#include "velorin/parser/expression.h"
#include "velorin/parser/nesting.h"
#include "velorin/parser/nodes.h"
#include "velorin/parser/walk_index.h"
#include "velorin/parser/walker.h"

namespace velorin::parser {

using nodes::object;

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_name_char(char c) {
  switch (c) {
    case '`':
    case '@':
    case '_':
    case '.':
    case '$':
    case '{':
    case '}':
    case '+':
    case '-':
      return true;
    case '%':
    case '*':
    case '/':
    case '^':
      return fun_mode();
    default:
      return is_alnum(c);
  }
}

bool is_call_name(std::string_view name) {
  if (name.empty()) return false;
  bool plain = true;
  for (char c : name) plain = plain && is_name_char(c);
  if (plain) return true;
  if (name == "!" || name == "++?") return true;
  return name.size() > 1 && name.front() == '`' && name.back() == '`';
}

std::string field_name_text(const Json& field) {
  return field.is_int() ? std::to_string(field.as_int()) : std::string(field.as_str());
}

}  // namespace

std::optional<GenericCall> parse_generic_call(const SpanString& span, char open, char close) {
  const SpanString s = fast::strip(span);
  if (s.empty()) return std::nullopt;
  const std::string_view v = s.view();
  size_t bracket = 0;
  const bool arrow = v.substr(0, 2) == "->";
  if (arrow) {
    if (v.size() < 3 || v[2] != open) return std::nullopt;
    bracket = 2;
  } else {
    Traverser t(v);
    for (;;) {
      TraverseStep step = t.next();
      if (step.status == TraverseStep::kEnd) return std::nullopt;
      if (step.status != TraverseStep::kOk)
        throw ParsingException("Parenthesis matches nothing.", s.sub(step.index, step.index + 1));
      if (step.depth == 1 && step.top == static_cast<uint8_t>(open)) {
        bracket = step.index;
        break;
      }
      if (step.depth == 0 || step.top == '`' || (step.depth == 1 && step.top == '{')) continue;
      return std::nullopt;
    }
  }
  const std::string_view name = v.substr(0, bracket);
  if (!arrow && !is_call_name(name)) return std::nullopt;
  if (v.back() != close || bracket + 1 >= v.size()) return std::nullopt;
  SpanString inside = s.sub(bracket + 1, v.size() - 1);
  if (!fast::is_whole(inside)) return std::nullopt;
  std::string final_name = (name == "`=`") ? "=" : (name == "`~`") ? "~" : std::string(name);
  return GenericCall{std::move(final_name), s.sub(0, bracket), std::move(inside)};
}

namespace {

// parse_record_internals for a span already known to walk whole.
Json parse_whole_record_internals(const SpanString& span, bool is_record_literal, bool aggregation_allowed);

[[gnu::noinline]] Json call_from(GenericCall& call, bool aggregation_allowed) {
  Json record = parse_whole_record_internals(call.inside, /*is_record_literal=*/false, aggregation_allowed);
  return nodes::call_node(std::move(call.name), std::move(record));
}

[[gnu::noinline]] std::optional<Json> call_of(const SpanString& span, bool aggregation_allowed) {
  std::optional<GenericCall> call = parse_generic_call(span, '(', ')');
  if (!call) return std::nullopt;
  return call_from(*call, aggregation_allowed);
}

}  // namespace

std::optional<Json> parse_call(const SpanString& span, bool aggregation_allowed) {
  if (NestingGuard::active()) return call_of(span, aggregation_allowed);
  NestingGuard guard(span, /*counts=*/false);
  return call_of(span, aggregation_allowed);
}

std::optional<Json> parse_record(const SpanString& span) {
  const SpanString s = fast::strip(span);
  const std::string_view v = s.view();
  if (v.size() < 2 || v.front() != '{' || v.back() != '}') return std::nullopt;
  SpanString inside = s.sub(1, v.size() - 1);
  if (!fast::is_whole(inside)) return std::nullopt;
  return parse_whole_record_internals(inside, /*is_record_literal=*/true, /*aggregation_allowed=*/false);
}

namespace {

// What the fields before the current one were.
struct FieldsSoFar {
  bool rest = false;            // a «..rest» field
  bool non_positional = false;  // a named, aggregated or rest field
};

[[gnu::noinline]] Json rest_field(const SpanString& piece, const JsonArray& earlier) {
  Json field = nodes::expression_field("*", parse_expression(piece.sub_from(2)));
  if (!earlier.empty()) {
    JsonArray except;
    except.reserve(earlier.size());
    for (const Json& e : earlier) except.push_back(Json(field_name_text(e.at("field"))));
    field.set("except", Json(std::move(except)));
  }
  return field;
}

[[gnu::noinline]] Json named_field(const SpanString& piece, const SpanString& name, const SpanString& value) {
  if (!value.empty()) return nodes::expression_field(Json(name.view()), parse_expression(value));
  // «name:» stands for «name: name».
  const std::string_view n = name.view();
  if (!n.empty() && n[0] >= 'A' && n[0] <= 'Z')
    throw ParsingException("Record fields may not start with capital letter.", piece);
  if (!n.empty() && n[0] == '`') throw ParsingException("Backticks in variable names are disallowed.", piece);
  return nodes::expression_field(Json(n), parse_expression(name));
}

[[gnu::noinline]] Json aggregated_field(const SpanString& piece, const SpanString& name, const SpanString& aggregation,
                                        bool aggregation_allowed) {
  if (!aggregation_allowed)
    throw ParsingException("Aggregation of fields is only allowed in the head of a rule.", piece);
  if (name.empty()) throw ParsingException("Aggregated fields have to be named.", piece);
  auto [op, argument] = fast::split_in_two(aggregation, "=");
  Json agg =
      object("argument", parse_expression(argument), "expression_heritage", aggregation.view(), "operator", op.view());
  return object("field", name.view(), "value", object("aggregation", std::move(agg)));
}

// Parses the field at `position` and appends it.
[[gnu::noinline]] void append_field(const SpanString& piece, size_t position, bool is_record_literal,
                                    bool aggregation_allowed, FieldsSoFar& so_far, JsonArray& fields) {
  if (so_far.rest) throw ParsingException("Field ..<rest_of> must go last.", piece);
  if (piece.view().substr(0, 2) == "..") {
    if (is_record_literal)
      throw ParsingException("Field ..<rest_of> in record literals is not currently supported.", piece);
    fields.push_back(rest_field(piece, fields));
    so_far.rest = so_far.non_positional = true;
    return;
  }
  // The usual «name:» and «name: value»: a plain name ends at the first
  // colon, which is then at the top level, and with no colon anywhere after
  // it that is the only cut.
  const std::string_view v = piece.view();
  size_t name_end = 0;
  while (name_end < v.size() && (is_alnum(v[name_end]) || v[name_end] == '_')) ++name_end;
  if (name_end > 0 && name_end < v.size() && v[name_end] == ':' &&
      v.find(':', name_end + 1) == std::string_view::npos) {
    fields.push_back(named_field(piece, piece.sub(0, name_end), fast::strip(piece.sub_from(name_end + 1))));
    so_far.non_positional = true;
    return;
  }
  auto [name, value] = fast::split_in_one_or_two(piece, ":");
  if (value) {
    fields.push_back(named_field(piece, name, *value));
    so_far.non_positional = true;
    return;
  }
  auto [agg_name, aggregation] = fast::split_in_one_or_two(piece, "?");
  if (aggregation) {
    fields.push_back(aggregated_field(piece, agg_name, *aggregation, aggregation_allowed));
    so_far.non_positional = true;
    return;
  }
  if (so_far.non_positional)
    throw ParsingException("Positional argument can not go after non-positional arguments.", piece);
  fields.push_back(nodes::positional_field(position, parse_expression(piece)));
}

}  // namespace

namespace {

// Text without brackets, quotes, backticks, slashes or comment signs walks
// flat: every character is at the top level, nothing fails, and a non-empty
// text is whole. Most field lists are such text.
bool walks_flat(std::string_view text) {
  for (char c : text)
    if (walker::kSpecialOutside[static_cast<unsigned char>(c)]) return false;
  return true;
}

// fast::split of flat text.
std::vector<SpanString> split_flat(const SpanString& s, char separator) {
  const std::string_view text = s.view();
  std::vector<SpanString> pieces;
  pieces.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), separator)) + 1);
  size_t start = 0;
  for (size_t i = text.find(separator); i != std::string_view::npos; i = text.find(separator, start)) {
    pieces.push_back(fast::strip(s.sub(start, i)));
    start = i + 1;
  }
  pieces.push_back(fast::strip(s.sub(start, text.size())));
  return pieces;
}

// `whole`: the span is known to walk whole. Stripping blanks and enclosing
// parentheses keeps a text whole, so the check need not be repeated then.
[[gnu::noinline]] Json record_internals(const SpanString& span, bool is_record_literal, bool aggregation_allowed,
                                        bool whole) {
  const SpanString s = fast::strip(span);
  const bool flat = walks_flat(s.view());
  if (flat ? s.view().find(":-") != std::string_view::npos : fast::piece_count(s, ":-") >= 2)
    throw ParsingException("Unexpected :- in record internals.", span);
  JsonArray fields;
  if (s.empty() || (!flat && !whole && !fast::is_whole(s))) return nodes::record_of(std::move(fields));
  std::vector<SpanString> pieces = flat ? split_flat(s, ',') : fast::split(s, ",");
  fields.reserve(pieces.size());
  FieldsSoFar so_far;
  for (size_t i = 0; i < pieces.size(); ++i)
    append_field(pieces[i], i, is_record_literal, aggregation_allowed, so_far, fields);
  return nodes::record_of(std::move(fields));
}

Json parse_whole_record_internals(const SpanString& span, bool is_record_literal, bool aggregation_allowed) {
  if (NestingGuard::active()) return record_internals(span, is_record_literal, aggregation_allowed, /*whole=*/true);
  NestingGuard guard(span, /*counts=*/false);
  return record_internals(span, is_record_literal, aggregation_allowed, /*whole=*/true);
}

}  // namespace

Json parse_record_internals(const SpanString& span, bool is_record_literal, bool aggregation_allowed) {
  if (NestingGuard::active()) return record_internals(span, is_record_literal, aggregation_allowed, /*whole=*/false);
  NestingGuard guard(span, /*counts=*/false);
  return record_internals(span, is_record_literal, aggregation_allowed, /*whole=*/false);
}

std::optional<Json> parse_array_sub(const SpanString& span) {
  std::optional<GenericCall> sub = parse_generic_call(span, '[', ']');
  if (!sub) return std::nullopt;
  Json indices = parse_record_internals(sub->inside, /*is_record_literal=*/false, /*aggregation_allowed=*/false);
  JsonArray& fields = indices.at("field_value").as_array_mut();
  // «a[]» names no element; it is not an array subscript.
  if (fields.empty()) return std::nullopt;
  for (const Json& field : fields)
    if (!field.at("field").is_int())
      throw ParsingException("Array subscription must only have positional arguments.", span);
  Json result = parse_expression(sub->name_span);
  // «a[i, j]» is Element(Element(a, i), j).
  for (size_t k = 0; k < fields.size(); ++k) {
    JsonArray args;
    args.reserve(2);
    args.push_back(nodes::positional_field(0, std::move(result)));
    args.push_back(nodes::positional_field(1, std::move(fields[k].at("value").at("expression"))));
    Json call = nodes::call_node("Element", nodes::record_of(std::move(args)));
    if (k + 1 == fields.size()) return call;
    result = object("call", std::move(call));
  }
  return std::nullopt;  // not reached: there is at least one index
}

}  // namespace velorin::parser
