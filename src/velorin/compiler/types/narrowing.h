// The narrowing rule of each edge kind, written once over an edge view so
// that the inspectable inference (on Expression edges) and the compact one of
// run_typechecker narrow identically.
//
// An edge view provides: kind(), bounds(), left_type(), right_type(),
// set_left(Type), set_right(Type) (no effect on fixed-type literals),
// right_is_subscript() and right_field() (the field of that subscript).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velorin/compiler/types/edge.h"
#include "velorin/compiler/types/intersection.h"

namespace velorin::compiler::type_inference {

enum class Outcome { Unchanged, Changed, Failed };

// The intersection of two types without payload (neither a list nor a
// record) when it exists, as intersect would give it; nothing for a mismatch
// or a payload, which intersect handles. Most edges join such types, and
// this spares intersect's copies of both.
inline std::optional<Type::Kind> intersect_scalars(Type::Kind a, Type::Kind b) {
  using Kind = Type::Kind;
  if (a == Kind::List || a == Kind::Record || b == Kind::List || b == Kind::Record) return std::nullopt;
  if (a == b || b == Kind::Any) return a;
  if (a == Kind::Any) return b;
  if (b == Kind::Atomic && (a == Kind::Number || a == Kind::String)) return a;
  if (a == Kind::Atomic && (b == Kind::Number || b == Kind::String)) return b;
  return std::nullopt;
}

inline Type scalar_type(Type::Kind kind) {
  switch (kind) {
    case Type::Kind::Atomic: return Type::atomic();
    case Type::Kind::Number: return Type::number();
    case Type::Kind::String: return Type::string();
    case Type::Kind::Bool: return Type::boolean();
    default: return Type::any();
  }
}

template <class View>
Outcome narrow_equality(View& edge, std::optional<TypeInferenceError>& error) {
  if (const std::optional<Type::Kind> kind = intersect_scalars(edge.left_type().kind(), edge.right_type().kind())) {
    // Scalar types are equal exactly when their kinds are.
    Outcome outcome = Outcome::Unchanged;
    if (*kind != edge.left_type().kind()) {
      outcome = Outcome::Changed;
      edge.set_left(scalar_type(*kind));
    }
    if (*kind != edge.right_type().kind()) {
      outcome = Outcome::Changed;
      edge.set_right(scalar_type(*kind));
    }
    return outcome;
  }
  TypeResult result = intersect(edge.left_type(), edge.right_type(), edge.bounds());
  if (!result.ok()) {
    error = std::move(result).error();
    return Outcome::Failed;
  }
  Type type = std::move(result).type();
  Outcome outcome = Outcome::Unchanged;
  // A fixed-type literal ignores set_type, so an edge from null to a typed
  // expression reports a change on every pass; the pass limit ends that.
  if (type != edge.left_type()) {
    outcome = Outcome::Changed;
    edge.set_left(type);
  }
  if (type != edge.right_type()) {
    outcome = Outcome::Changed;
    edge.set_right(std::move(type));
  }
  return outcome;
}

template <class View>
Outcome narrow_list_member(View& edge, std::optional<TypeInferenceError>& error) {
  if (edge.left_type().is_any()) {
    edge.set_left(Type::list(Type::any()));
    return Outcome::Changed;
  }
  TypeResult result = intersect_list_element(edge.left_type(), edge.right_type(), edge.bounds());
  if (!result.ok()) {
    error = std::move(result).error();
    return Outcome::Failed;
  }
  Type element = std::move(result).type();
  Outcome outcome = Outcome::Unchanged;
  if (element != edge.right_type()) {
    outcome = Outcome::Changed;
    edge.set_right(element);
  }
  Type list = Type::list(std::move(element));
  if (list != edge.left_type()) {
    outcome = Outcome::Changed;
    edge.set_left(std::move(list));
  }
  return outcome;
}

template <class View>
Outcome narrow_subscript(View& edge, std::optional<TypeInferenceError>& error) {
  const Type& record = edge.left_type();
  if (record.is_any()) {
    // The field itself is added on a later pass.
    edge.set_left(Type::open_record());
    return Outcome::Changed;
  }
  if (!record.is_record() || !edge.right_is_subscript()) return Outcome::Unchanged;
  const bool open = record.is_open();
  const auto& field = edge.right_field();
  Type::Fields fields = record.fields();
  auto it = fields.find(field);
  if (it == fields.end()) {
    fields.emplace(std::string(field), edge.right_type());
  } else {
    TypeResult result = intersect(edge.right_type(), it->second, edge.bounds());
    if (!result.ok()) {
      error = std::move(result).error();
      return Outcome::Failed;
    }
    if (result.type() == it->second) return Outcome::Unchanged;
    it->second = std::move(result).type();
  }
  edge.set_left(Type::record(std::move(fields), open));
  return Outcome::Changed;
}

template <class View>
Outcome narrow(View& edge, std::optional<TypeInferenceError>& error) {
  switch (edge.kind()) {
    case EdgeKind::Equality: return narrow_equality(edge, error);
    case EdgeKind::ListMember: return narrow_list_member(edge, error);
    case EdgeKind::Subscript: return narrow_subscript(edge, error);
    case EdgeKind::CallField: return Outcome::Unchanged;
  }
  return Outcome::Unchanged;
}

// Runs passes over the edges 0..count-1 until one changes nothing or
// `max_passes` have run, and returns the first mismatch met (in pass order,
// then edge order). An edge's rule reads and writes only that edge's own
// copies, so an edge that went through a pass unchanged (and without error)
// would do so on every later pass: each pass visits, in edge order, only the
// edges that changed in the previous one. Outcomes are those of visiting
// every edge. `narrow_at(index, error)` narrows one edge.
template <class NarrowAt>
std::optional<TypeInferenceError> run_passes(size_t count, int max_passes, int& passes, NarrowAt&& narrow_at) {
  passes = 0;
  if (count == 0) return std::nullopt;
  std::vector<uint32_t> active(count);
  for (size_t i = 0; i < count; ++i) active[i] = static_cast<uint32_t>(i);
  std::vector<uint32_t> changed;
  std::optional<TypeInferenceError> error;
  while (true) {
    ++passes;
    changed.clear();
    for (uint32_t index : active) {
      switch (narrow_at(index, error)) {
        case Outcome::Failed: return error;
        case Outcome::Changed: changed.push_back(index); break;
        case Outcome::Unchanged: break;
      }
    }
    if (changed.empty() || passes >= max_passes) return std::nullopt;
    active.swap(changed);
  }
}

}  // namespace velorin::compiler::type_inference
