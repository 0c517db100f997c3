// Builders for syntax-tree nodes. Children are moved in, never copied, so
// building a node over a large subtree costs nothing extra. The builders are
// kept out of line: their temporaries then stay out of the frames of the
// recursive recognisers that call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velorin/parser/json.h"

namespace velorin::parser::nodes {

inline void put(JsonObject&) {}
// Keys are nearly always literals: their length is known without a scan.
template <size_t N, typename Value, typename... Rest>
void put(JsonObject& o, const char (&key)[N], Value&& value, Rest&&... rest);

// Whether `key` sorts after `last`. Keys nearly always differ in their first
// byte, which then decides without a call.
inline bool key_after(std::string_view last, std::string_view key) {
  if (!last.empty() && !key.empty() && last[0] != key[0])
    return static_cast<unsigned char>(last[0]) < static_cast<unsigned char>(key[0]);
  return last < key;
}

template <typename Value, typename... Rest>
void put(JsonObject& o, std::string_view key, Value&& value, Rest&&... rest) {
  // Keys usually come in order: appending then keeps the entries sorted. The
  // entry is built in place, so neither the key nor the value is moved again.
  JsonObject::Entries& entries = o.entries();
  if (entries.empty() || key_after(entries.back().first, key))
    entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple(std::forward<Value>(value)));
  else
    o.set(JsonKey(key), Json(std::forward<Value>(value)));
  put(o, std::forward<Rest>(rest)...);
}

template <size_t N, typename Value, typename... Rest>
void put(JsonObject& o, const char (&key)[N], Value&& value, Rest&&... rest) {
  put(o, std::string_view(key, N - 1), std::forward<Value>(value), std::forward<Rest>(rest)...);
}

// object("a", x, "b", y) is {"a": x, "b": y}.
template <typename... Args>
[[gnu::noinline]] Json object(Args&&... args) {
  Json node = Json::object();
  JsonObject& o = node.as_object_mut();
  // A lone entry needs no reserve (see sorted_object).
  if constexpr (sizeof...(Args) > 2) o.entries().reserve(sizeof...(Args) / 2);
  put(o, std::forward<Args>(args)...);
  return node;
}

// An object of the given entries, whose literal keys the caller lists in
// sorted order, so that no key is compared:
// sorted_object(entry("a", x), entry("b", y)) is {"a": x, "b": y}.
template <size_t N, typename Value>
std::pair<const char (&)[N], Value&&> entry(const char (&key)[N], Value&& value) {
  return {key, std::forward<Value>(value)};
}
template <size_t... N, typename... Values>
Json sorted_object(std::pair<const char (&)[N], Values>... entries) {
  Json node = Json::object();
  JsonObject::Entries& e = node.as_object_mut().entries();
  // A lone entry is placed by emplace_back alone, which allocates room for
  // exactly it for less than a reserve beforehand would cost.
  if constexpr (sizeof...(N) > 1) e.reserve(sizeof...(N));
  (e.emplace_back(std::piecewise_construct, std::forward_as_tuple(entries.first, N - 1),
                  std::forward_as_tuple(std::forward<Values>(entries.second))),
   ...);
  return node;
}

Json array_of(Json item);
// {"conjunction": {"conjunct": conjuncts}}
Json conjunction_of(JsonArray conjuncts);
// {"disjunction": {"disjunct": disjuncts}}
Json disjunction_of(JsonArray disjuncts);
// {"predicate": call}
Json predicate_of(Json call);
// {key: value}, with room for the "expression_heritage" entry that
// parse_expression adds in front of keys sorting after it, so adding it
// does not reallocate the entries.
Json single(std::string_view key, Json value);
// {"field": name or position, "value": {"expression": expr}}
Json expression_field(Json field, Json expr);
Json positional_field(size_t position, Json expr);
// {"field_value": fields}
Json record_of(JsonArray fields);
// {"predicate_name": name, "record": record}
Json call_node(std::string name, Json record);
// A two-operand operator: a call with the named fields "left" and "right".
Json operator_call(std::string name, Json left, Json right);
// {"literal": {kind: value}}
Json literal(std::string_view kind, Json value);
Json number_literal(std::string text);
// {"literal": {"the_string": {"the_string": value}}}
Json string_literal(std::string value);
// {"literal": {"the_predicate": {"predicate_name": name}}}
Json predicate_literal(std::string_view name);
// {"expression_heritage": name, "variable": {"var_name": name}}: a variable
// as parse_expression returns it.
Json variable_expression(std::string_view name);
// Adds "expression_heritage": the source text the expression was parsed from.
void add_heritage(Json& node, std::string_view text);
// {key: node, "expression_heritage": text}
Json wrapped(std::string_view key, Json node, std::string_view text);

}  // namespace velorin::parser::nodes
