// Edge identity for de-duplication in the types graph.
#include "velorin/compiler/types/edge.h"

#include <algorithm>

namespace velorin::compiler::type_inference {

size_t EdgeKeyHash::operator()(const EdgeKey& key) const {
  // Symmetric in the two expressions, like the key's equality.
  const size_t a = key.left.hash();
  const size_t b = key.right.hash();
  size_t h = std::min(a, b);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::max(a, b));
  mix(static_cast<size_t>(key.bounds.first));
  mix(static_cast<size_t>(key.bounds.second));
  mix(static_cast<size_t>(key.kind));
  return h;
}

EdgeKey Edge::key() const { return EdgeKey{left.id(), right.id(), bounds, kind}; }

}  // namespace velorin::compiler::type_inference
