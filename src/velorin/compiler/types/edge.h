// A typing constraint between two expressions of the types graph, and the
// key that identifies it regardless of which side each expression is on.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "velorin/compiler/types/expression.h"
#include "velorin/compiler/types/intersection.h"

namespace velorin::compiler::type_inference {

enum class EdgeKind : uint8_t {
  Equality = 0,    // left and right have the same type
  ListMember = 1,  // left is a list whose element has right's type
  Subscript = 2,   // left is a record whose field (the SubscriptAddressing on the right) has right's type
  CallField = 3,   // links a call's value node (left) with a column of the called predicate; no constraint
};

// The two expressions as an unordered pair (which side each is on does not
// matter), the bounds and the kind. Valid while some copy of the edge's
// expressions lives.
struct EdgeKey {
  ExpressionId left;
  ExpressionId right;
  Bounds bounds;
  EdgeKind kind;

  friend bool operator==(const EdgeKey& a, const EdgeKey& b) {
    return a.kind == b.kind && a.bounds == b.bounds &&
           ((a.left == b.left && a.right == b.right) || (a.left == b.right && a.right == b.left));
  }
};

struct EdgeKeyHash {
  size_t operator()(const EdgeKey& key) const;
};

struct Edge {
  EdgeKind kind;
  Bounds bounds;
  Expression left;
  Expression right;

  Edge(EdgeKind kind, Expression left, Expression right, Bounds bounds)
      : kind(kind), bounds(bounds), left(std::move(left)), right(std::move(right)) {}

  EdgeKey key() const;
};

}  // namespace velorin::compiler::type_inference
