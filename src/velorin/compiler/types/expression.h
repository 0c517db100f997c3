// A node of the types graph: an expression that takes part in typing,
// identified by its canonical text, with the type narrowed so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velorin/compiler/types/types.h"

namespace velorin::compiler::type_inference {

// Folds `value` into the hash `seed` (a splitmix64 finaliser over the
// combination, so related inputs spread).
inline size_t hash_mix(size_t seed, size_t value) {
  uint64_t x = seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<size_t>(x ^ (x >> 31));
}

class ExpressionId;

class Expression {
 public:
  enum class Kind : uint8_t {
    PredicateAddressing,  // column `field` of `predicate`, "PredicateAddressing(P.f)"
    SubscriptAddressing,  // field of the record `base`, "SubscriptAddressing" + base + ".f"
    Variable,             // "Variable(x)"
    StringLiteral,
    NumberLiteral,
    BooleanLiteral,
    NullLiteral,
    ListLiteral,    // "ListLiteral[" + elements joined by ", " + "]"
    RecordLiteral,  // "RecordLiteral(" + "f: " + expression, sorted by field, joined by ", " + ")"
  };
  using Fields = std::map<std::string, Expression, std::less<>>;
  struct Node;

  // Starts with the built-in restriction of the column, or Any.
  static Expression predicate_addressing(std::string predicate, std::string field, int64_t call_index);
  static Expression subscript_addressing(Expression base, std::string field);
  static Expression variable(std::string name);
  static Expression string_literal();
  static Expression number_literal();
  static Expression boolean_literal();
  static Expression null_literal();
  // Typed as a list of the first element's type (of Any when empty).
  static Expression list_literal(std::vector<Expression> elements);
  // Typed as the closed record of the fields' types.
  static Expression record_literal(Fields fields);

  Kind kind() const;
  // The canonical text. Two expressions are the same graph node exactly when
  // their texts are equal; id() decides that without making the texts, which
  // for nested subscripts and literals grow with the square of the nesting.
  const std::string& text() const;
  void append_text(std::string& out) const;
  ExpressionId id() const;

  const Type& type() const { return type_; }
  // Narrows the stored type; the four scalar literals keep their fixed type.
  void set_type(Type type);

  // Payload accessors; each is valid only for the alternatives named.
  const std::string& predicate() const;             // PredicateAddressing
  const std::string& field() const;                 // PredicateAddressing, SubscriptAddressing
  int64_t call_index() const;                       // PredicateAddressing
  const std::string& name() const;                  // Variable
  const Expression& base() const;                   // SubscriptAddressing
  const std::vector<Expression>& elements() const;  // ListLiteral
  const Fields& fields() const;                     // RecordLiteral

 private:
  Expression(std::shared_ptr<const Node> node, Type type) : node_(std::move(node)), type_(std::move(type)) {}

  // The identity and payload never change after construction (the text is
  // filled in on first request, by the one compilation that owns the node),
  // so copies (one per edge end) share them; only the type is per copy.
  std::shared_ptr<const Node> node_;
  Type type_;
};

// The identity of an expression: equal exactly when the texts are, compared
// on structure (children first by shared node, then by hash) in time that
// does not depend on how long the texts would be. Valid while some copy of
// the expression lives.
class ExpressionId {
 public:
  size_t hash() const;
  friend bool operator==(ExpressionId a, ExpressionId b);

 private:
  friend class Expression;
  explicit ExpressionId(const Expression::Node* node) : node_(node) {}
  const Expression::Node* node_;
};

struct ExpressionIdHash {
  size_t operator()(ExpressionId id) const { return id.hash(); }
};

}  // namespace velorin::compiler::type_inference
