// Walks over expression trees that find, test and replace variables, and the
// small nodes that rule translation builds. All walks use an explicit stack,
// so deep trees cannot exhaust the call stack.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velorin/common/small_stack.h"
#include "velorin/parser/json.h"

namespace velorin::compiler {

using VarSet = std::set<std::string, std::less<>>;

// The name of a variable node ({"variable": {"var_name": …}}); an integer name
// gives its decimal form. Nothing for any other node.
std::optional<std::string> extract_var_name(const Json& node);

// The name held by the value of a "variable" key, as a view; an integer name
// is written into `scratch` first. Empty when the value holds no name.
std::string_view variable_name_view(const Json& value, std::string& scratch);

// Adds the name of every variable in `node` to `out` (empty names ignored).
// Combine expressions are entered only with `include_combines`; with
// `skip_top` the node itself is not taken as a variable (its children are).
void all_mentioned_variables_full(const Json& node, VarSet& out, bool include_combines, bool skip_top = false);
VarSet all_mentioned_variables(const Json& node, bool include_combines);

// A hash of a variable name (FNV-1a, then mixed so that the top bits depend
// on every byte): names are short, and one is taken per occurrence.
inline uint64_t name_hash(std::string_view name) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return (hash ^ (hash >> 29)) * 0x9E3779B97F4A7C15ull;
}
// A summary of the variable names an expression mentions (combines
// included): two bits per name, chosen by its hash. A name whose bits are not
// both set is proved absent, so a walk looking for it can be skipped.
inline uint64_t name_bits_of_hash(uint64_t hash) {
  return (uint64_t{1} << (hash >> 58)) | (uint64_t{1} << ((hash >> 52) & 63));
}
inline uint64_t name_bits(std::string_view name) { return name_bits_of_hash(name_hash(name)); }
uint64_t mention_summary(const Json& node);

// Calls `visit` with the name of every variable in `node` (empty names
// skipped; combines entered only with `include_combines`) until it returns
// true; returns whether it did.
template <typename Visit>
bool any_variable_name(const Json& node, bool include_combines, Visit&& visit) {
  SmallStack<const Json*> stack{&node};
  std::string number;
  while (!stack.empty()) {
    const Json* current = stack.back();
    stack.pop_back();
    if (current->is_array()) {
      for (const Json& item : current->as_array())
        if (item.is_container()) stack.push_back(&item);
      continue;
    }
    if (!current->is_object()) continue;
    for (const auto& [entry_key, value] : current->as_object().entries()) {
      const std::string_view key = entry_key;
      if (key == "variable") {
        const std::string_view name = variable_name_view(value, number);
        if (!name.empty() && visit(name)) return true;
      }
      if (value.is_container() && (include_combines || key != "combine")) stack.push_back(&value);
    }
  }
  return false;
}

// Whether any object at any depth has the key "variable" (combines included).
bool has_variable_deep(const Json& node);
// Whether the variable `name` occurs in `node`.
bool mentions_variable(const Json& node, std::string_view name, bool include_combines);

// Replaces every variable node named `name` (inside combines too) by a copy of
// `replacement`. The replacement is not searched again.
void replace_variable(std::string_view name, const Json& replacement, Json& node);

// Adds to `out` every variable node named `name` in `node` (inside combines
// too), in walk order; a found node is not entered.
void find_variable_nodes(std::string_view name, Json& node, std::vector<Json*>& out);

// replace_variable over many trees with one work stack, for callers that
// substitute into every expression of a rule.
class VariableReplacer {
 public:
  VariableReplacer(std::string_view name, const Json& replacement) : name_(name), replacement_(replacement) {}
  void apply(Json& node);

 private:
  std::string_view name_;
  const Json& replacement_;
  SmallStack<Json*> stack_;
};

// Replaces every variable node named by a key of `replacements` (inside
// combines too) by a copy of its value, in one walk.
void replace_variables(const std::map<std::string, Json, std::less<>>& replacements, Json& node);

// Adds to `out` every variable node named by a key of `replacements` (inside
// combines too) with that key's replacement, in walk order; a found node is
// not entered.
void find_replaced_nodes(std::map<std::string, Json, std::less<>>& replacements, Json& node,
                         std::vector<std::pair<Json*, Json*>>& out);

bool is_record_literal(const Json& node);

// An object of one entry, or of two whose keys are given in byte order: the
// same object as obj(...) makes, built without sorting its keys.
Json object_of(std::string_view key, Json value);
Json object_of(std::string_view key1, Json value1, std::string_view key2, Json value2);

Json make_var_expr(std::string name);
Json make_subscript(Json record, std::string field);
Json make_equality(Json left, Json right);

}  // namespace velorin::compiler
