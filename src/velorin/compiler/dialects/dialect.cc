// The common answers of the engine interface, and the record type naming.
#include "velorin/compiler/dialects/dialect.h"

#include <algorithm>
#include <vector>

#include "velorin/compiler/dialects/literals.h"
#include "velorin/compiler/dialects/siphash.h"

namespace velorin::dialects {

namespace {

// Stands in for a missing field type: nothing known.
class AnyType final : public TypeView {
 public:
  TypeKind kind() const override { return TypeKind::Any; }
  const TypeView& list_element() const override { return *this; }
  std::vector<std::pair<std::string_view, const TypeView*>> record_fields() const override { return {}; }
  std::string text() const override { return "any"; }
};

}  // namespace

const TypeView& field_type(const RecordField& field) {
  static const AnyType any;
  return field.type != nullptr ? *field.type : any;
}

std::vector<const RecordField*> fields_by_name(std::span<const RecordField> fields) {
  std::vector<const RecordField*> sorted;
  sorted.reserve(fields.size());
  for (const RecordField& field : fields) sorted.push_back(&field);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const RecordField* a, const RecordField* b) { return a->name < b->name; });
  return sorted;
}

std::vector<std::pair<std::string_view, const TypeView*>> sorted_record_fields(const TypeView& type) {
  if (type.kind() != TypeKind::Record) return {};
  auto fields = type.record_fields();
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return fields;
}

std::string Dialect::subscript(std::string_view record, std::string_view field, bool /*bare_record*/) const {
  std::string out;
  out.reserve(record.size() + field.size() + 1);
  out.append(record).append(".").append(field);
  return out;
}

std::string Dialect::predicate_literal(std::string_view predicate_name) const {
  std::string text = "predicate_name:";
  text += predicate_name;
  return quote_standard(text);
}

std::string Dialect::empty_array_literal() const {
  const std::string_view phrase = array_phrase();
  if (phrase.find("%s") == std::string_view::npos) return std::string(phrase) + "()";
  std::string out;
  for (size_t i = 0; i < phrase.size(); ++i) {
    if (phrase.compare(i, 2, "%s") == 0) {
      ++i;
    } else {
      out += phrase[i];
    }
  }
  return out;
}

std::string Dialect::scalar_sql_type(const TypeView& type) const {
  // Lists nest without bound, so walk them instead of recursing.
  size_t depth = 0;
  const TypeView* inner = &type;
  while (inner->kind() == TypeKind::List) {
    ++depth;
    inner = &inner->list_element();
  }
  std::string_view base = "varchar";
  if (inner->kind() == TypeKind::Number) base = "double";
  if (inner->kind() == TypeKind::Bool) base = "boolean";
  std::string out;
  out.reserve(base.size() + 7 * depth);
  for (size_t i = 0; i < depth; ++i) out += "array(";
  out += base;
  out.append(depth, ')');
  return out;
}

std::string Dialect::row_field_type(const TypeView& type) const {
  // An explicit stack of pending pieces: a type still to be written, or a
  // fixed text. Records nest as deep as the program's literals do.
  struct Piece {
    const TypeView* type;
    std::string_view text;
  };
  std::string out;
  std::vector<Piece> stack{{&type, {}}};
  while (!stack.empty()) {
    const Piece piece = stack.back();
    stack.pop_back();
    if (piece.type == nullptr) {
      out += piece.text;
      continue;
    }
    if (piece.type->kind() != TypeKind::Record) {
      out += scalar_sql_type(*piece.type);
      continue;
    }
    const auto fields = sorted_record_fields(*piece.type);
    out += "ROW(";
    stack.push_back({nullptr, ")"});
    for (size_t i = fields.size(); i-- > 0;) {
      stack.push_back({fields[i].second, {}});
      stack.push_back({nullptr, " "});
      stack.push_back({nullptr, fields[i].first});
      if (i > 0) stack.push_back({nullptr, ", "});
    }
  }
  return out;
}

std::string Dialect::str_literal(std::string_view text) const { return quote_standard(text); }

std::string Dialect::regex_match_condition(std::string_view column, std::string_view pattern) const {
  return "REGEXP_LIKE(" + std::string(column) + ", " + quote_standard(pattern) + ")";
}

std::string Dialect::string_cast(std::string_view sql) const { return "CAST(" + std::string(sql) + " AS TEXT)"; }

std::string_view Dialect::today_relation_sql() const { return "(SELECT CAST(CURRENT_DATE() AS STRING) AS date)"; }

std::string_view Dialect::now_relation_sql() const { return "(SELECT CURRENT_TIMESTAMP() AS timestamp)"; }

std::string record_type_name(std::string_view type_text) {
  SipHasher13 hasher;
  hasher.write(type_text);
  hasher.write_byte(0xff);
  return std::string(kRecordTypePrefix) + std::to_string(hasher.finish());
}

std::string record_type_name(const TypeView& type) { return record_type_name(type.text()); }

std::string record_type_text(std::span<const RecordField> fields) {
  const auto sorted = fields_by_name(fields);
  std::string out = "{";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ", ";
    out += sorted[i]->name;
    out += ": ";
    out += field_type(*sorted[i]).text();
  }
  out += "}";
  return out;
}

}  // namespace velorin::dialects
