// Types-graph nodes: construction with their initial types, canonical texts
// and structural identities.
#include "velorin/compiler/types/expression.h"

#include <functional>
#include <string_view>

#include "velorin/compiler/types/built_in.h"

namespace velorin::compiler::type_inference {

struct Expression::Node {
  Kind kind;
  size_t hash = 0;   // of the identity; children's hashes are folded in
  std::string name;  // predicate or variable name
  std::string field;
  int64_t call_index = 0;
  std::vector<Expression> children;  // the base of a subscript, or list elements
  Fields fields;
  mutable std::string text;
  mutable bool has_text = false;
};

namespace {

size_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::shared_ptr<Expression::Node> new_node(Expression::Kind kind) {
  auto node = std::make_shared<Expression::Node>();
  node->kind = kind;
  node->hash = hash_mix(0, static_cast<size_t>(kind));
  return node;
}

// The scalar literals have no payload, so each shares one node.
std::shared_ptr<const Expression::Node> scalar_node(Expression::Kind kind, const char* text) {
  auto node = new_node(kind);
  node->text = text;
  node->has_text = true;
  return node;
}

}  // namespace

Expression Expression::predicate_addressing(std::string predicate, std::string field, int64_t call_index) {
  auto node = new_node(Kind::PredicateAddressing);
  node->hash = hash_mix(hash_mix(node->hash, text_hash(predicate)), text_hash(field));
  Type type = built_in_restrictions(predicate, field).value_or(Type::any());
  node->name = std::move(predicate);
  node->field = std::move(field);
  node->call_index = call_index;
  return Expression(std::move(node), std::move(type));
}

Expression Expression::subscript_addressing(Expression base, std::string field) {
  auto node = new_node(Kind::SubscriptAddressing);
  node->hash = hash_mix(hash_mix(node->hash, base.node_->hash), text_hash(field));
  node->field = std::move(field);
  node->children.push_back(std::move(base));
  return Expression(std::move(node), Type::any());
}

Expression Expression::variable(std::string name) {
  auto node = new_node(Kind::Variable);
  node->hash = hash_mix(node->hash, text_hash(name));
  node->name = std::move(name);
  return Expression(std::move(node), Type::any());
}

Expression Expression::string_literal() {
  static const auto node = scalar_node(Kind::StringLiteral, "StringLiteral");
  return Expression(node, Type::string());
}

Expression Expression::number_literal() {
  static const auto node = scalar_node(Kind::NumberLiteral, "NumberLiteral");
  return Expression(node, Type::number());
}

Expression Expression::boolean_literal() {
  static const auto node = scalar_node(Kind::BooleanLiteral, "BooleanLiteral");
  return Expression(node, Type::boolean());
}

Expression Expression::null_literal() {
  static const auto node = scalar_node(Kind::NullLiteral, "NullLiteral");
  return Expression(node, Type::any());
}

Expression Expression::list_literal(std::vector<Expression> elements) {
  auto node = new_node(Kind::ListLiteral);
  node->hash = hash_mix(node->hash, elements.size());
  for (const Expression& element : elements) node->hash = hash_mix(node->hash, element.node_->hash);
  Type type = Type::list(elements.empty() ? Type::any() : elements.front().type());
  node->children = std::move(elements);
  return Expression(std::move(node), std::move(type));
}

Expression Expression::record_literal(Fields fields) {
  auto node = new_node(Kind::RecordLiteral);
  node->hash = hash_mix(node->hash, fields.size());
  Type::Fields types;
  for (const auto& [name, expression] : fields) {
    node->hash = hash_mix(hash_mix(node->hash, text_hash(name)), expression.node_->hash);
    types.emplace_hint(types.end(), name, expression.type());
  }
  node->fields = std::move(fields);
  return Expression(std::move(node), Type::closed_record(std::move(types)));
}

Expression::Kind Expression::kind() const { return node_->kind; }

ExpressionId Expression::id() const { return ExpressionId(node_.get()); }

const std::string& Expression::text() const {
  if (!node_->has_text) {
    std::string text;
    append_text(text);
    node_->text = std::move(text);
    node_->has_text = true;
  }
  return node_->text;
}

void Expression::append_text(std::string& out) const {
  const Node& node = *node_;
  if (node.has_text) {
    out += node.text;
    return;
  }
  switch (node.kind) {
    case Kind::PredicateAddressing:
      out += "PredicateAddressing(";
      out += node.name;
      out += '.';
      out += node.field;
      out += ')';
      return;
    case Kind::SubscriptAddressing:
      out += "SubscriptAddressing";
      node.children.front().append_text(out);
      out += '.';
      out += node.field;
      return;
    case Kind::Variable:
      out += "Variable(";
      out += node.name;
      out += ')';
      return;
    case Kind::ListLiteral:
      out += "ListLiteral[";
      for (size_t i = 0; i < node.children.size(); ++i) {
        if (i > 0) out += ", ";
        node.children[i].append_text(out);
      }
      out += ']';
      return;
    case Kind::RecordLiteral: {
      out += "RecordLiteral(";
      bool first = true;
      for (const auto& [name, expression] : node.fields) {
        if (!first) out += ", ";
        first = false;
        out += name;
        out += ": ";
        expression.append_text(out);
      }
      out += ')';
      return;
    }
    default: return;  // scalar literals always carry their text
  }
}

void Expression::set_type(Type type) {
  switch (node_->kind) {
    case Kind::StringLiteral:
    case Kind::NumberLiteral:
    case Kind::BooleanLiteral:
    case Kind::NullLiteral: return;
    default: type_ = std::move(type);
  }
}

namespace {

[[noreturn]] void wrong_alternative(const std::string& text, const char* wanted) {
  throw InternalError(std::string("expected ") + wanted + ", got " + text);
}

}  // namespace

const std::string& Expression::predicate() const {
  if (node_->kind != Kind::PredicateAddressing) wrong_alternative(text(), "a predicate addressing");
  return node_->name;
}

const std::string& Expression::field() const {
  if (node_->kind != Kind::PredicateAddressing && node_->kind != Kind::SubscriptAddressing)
    wrong_alternative(text(), "an addressing");
  return node_->field;
}

int64_t Expression::call_index() const {
  if (node_->kind != Kind::PredicateAddressing) wrong_alternative(text(), "a predicate addressing");
  return node_->call_index;
}

const std::string& Expression::name() const {
  if (node_->kind != Kind::Variable) wrong_alternative(text(), "a variable");
  return node_->name;
}

const Expression& Expression::base() const {
  if (node_->kind != Kind::SubscriptAddressing) wrong_alternative(text(), "a subscript addressing");
  return node_->children.front();
}

const std::vector<Expression>& Expression::elements() const {
  if (node_->kind != Kind::ListLiteral) wrong_alternative(text(), "a list literal");
  return node_->children;
}

const Expression::Fields& Expression::fields() const {
  if (node_->kind != Kind::RecordLiteral) wrong_alternative(text(), "a record literal");
  return node_->fields;
}

size_t ExpressionId::hash() const { return node_->hash; }

// The texts are unambiguous (names from programs never hold the separators
// of the text forms), so equal structure is equal text.
bool operator==(ExpressionId a, ExpressionId b) {
  using Kind = Expression::Kind;
  const Expression::Node& x = *a.node_;
  const Expression::Node& y = *b.node_;
  if (&x == &y) return true;
  if (x.hash != y.hash || x.kind != y.kind) return false;
  switch (x.kind) {
    case Kind::PredicateAddressing: return x.name == y.name && x.field == y.field;
    case Kind::Variable: return x.name == y.name;
    case Kind::SubscriptAddressing: return x.field == y.field && x.children.front().id() == y.children.front().id();
    case Kind::ListLiteral:
      if (x.children.size() != y.children.size()) return false;
      for (size_t i = 0; i < x.children.size(); ++i)
        if (!(x.children[i].id() == y.children[i].id())) return false;
      return true;
    case Kind::RecordLiteral: {
      if (x.fields.size() != y.fields.size()) return false;
      for (auto i = x.fields.begin(), j = y.fields.begin(); i != x.fields.end(); ++i, ++j)
        if (i->first != j->first || !(i->second.id() == j->second.id())) return false;
      return true;
    }
    default: return true;  // the scalar literals: the kind is the text
  }
}

}  // namespace velorin::compiler::type_inference
