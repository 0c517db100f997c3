// Lookups of keys a syntax-tree node must have, inline so that the key's
// length is known where the small object is scanned; a missing key still
// fails in Json::at with its usual error.
#pragma once

#include <string_view>

#include "velorin/parser/json.h"

namespace velorin::compiler {

inline const Json& required(const Json& node, std::string_view key) {
  if (const Json* value = node.get(key)) return *value;
  return node.at(key);
}

inline const Json& required(const Json& node, std::string_view key, std::string_view inner) {
  return required(required(node, key), inner);
}

}  // namespace velorin::compiler
