// Test helpers for the expression and proposition parsers: parse from a
// string, render a tree as a compact s-expression, and run deep inputs on a
// thread with a known stack size.
#pragma once

#include <pthread.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velorin/parser/expression.h"

namespace velorin::parser::testing {

// Concatenation by appending (GCC 12 warns falsely about chains of operator+).
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

inline SpanString span_of(std::string_view text) { return SpanString(std::string(text)); }

inline std::string compact(const Json& j) { return j.to_string_fmt(false); }

// "message @ located text", or "ok" when parsing succeeds.
template <typename Parse>
std::string error_of(Parse parse, std::string_view text) {
  try {
    parse(span_of(text));
  } catch (const ParsingException& e) {
    return cat(e.message, " @ ", e.location.view());
  }
  return "ok";
}

inline std::string shape(const Json& node);

inline std::string shape_of_record(const Json& record) {
  std::string out;
  for (const Json& field : record.at("field_value").as_array()) {
    out += ' ';
    const Json& name = field.at("field");
    if (name.is_string()) out += cat(name.as_str(), ":");
    const Json& value = field.at("value");
    if (const Json* e = value.get("expression")) {
      out += shape(*e);
    } else {
      const Json& agg = value.at("aggregation");
      out += cat("(", agg.at("operator").as_str(), "= ", shape(agg.at("argument")), ")");
    }
    if (const Json* except = field.get("except")) {
      out += " except";
      for (const Json& e : except->as_array()) out += cat(" ", e.as_str());
    }
  }
  return out;
}

inline std::string shape_of_call(const Json& call) {
  return cat("(", call.at("predicate_name").as_str(), shape_of_record(call.at("record")), ")");
}

inline std::string shape_of_combine(const Json& rule) {
  const Json& agg = rule.at("head").at("record").at("field_value").as_array()[0].at("value").at("aggregation");
  std::string out = cat("{", agg.at("operator").as_str(), " ", shape(agg.at("argument")));
  if (const Json* body = rule.get("body")) {
    out += " :-";
    for (const Json& c : body->at("conjunction").at("conjunct").as_array()) out += cat(" ", shape(c));
  }
  return out + "}";
}

// Expressions and propositions as s-expressions: «a - b + c» is
// "(+ left:(- left:a right:b) right:c)", strings are quoted with ', lists use
// [], records {}, combines {Op argument :- body}.
inline std::string shape(const Json& node) {
  if (const Json* v = node.get("variable")) return std::string(v->at("var_name").as_str());
  if (const Json* l = node.get("literal")) {
    if (const Json* n = l->get("the_number")) return std::string(n->at("number").as_str());
    if (const Json* s = l->get("the_string")) return cat("'", s->at("the_string").as_str(), "'");
    if (const Json* b = l->get("the_bool")) return std::string(b->at("the_bool").as_str());
    if (l->has("the_null")) return "null";
    if (const Json* p = l->get("the_predicate")) return cat("pred:", p->at("predicate_name").as_str());
    if (const Json* list = l->get("the_list")) {
      std::string out = "[";
      for (const Json& e : list->at("element").as_array()) out += cat(out.size() > 1 ? " " : "", shape(e));
      return out + "]";
    }
  }
  if (const Json* c = node.get("call")) return shape_of_call(*c);
  if (const Json* p = node.get("predicate")) return shape_of_call(*p);
  if (const Json* r = node.get("record")) return cat("{", shape_of_record(*r), " }");
  if (const Json* s = node.get("subscript"))
    return cat("(. ", shape(s->at("record")), " ",
               s->at("subscript").at("literal").at("the_symbol").at("symbol").as_str(), ")");
  if (const Json* c = node.get("combine")) return shape_of_combine(*c);
  if (const Json* i = node.get("implication")) {
    std::string out = "(if";
    for (const Json& b : i->at("if_then").as_array())
      out += cat(" ", shape(b.at("condition")), " then ", shape(b.at("consequence")));
    return cat(out, " else ", shape(i->at("otherwise")), ")");
  }
  if (const Json* u = node.get("unification"))
    return cat("(== ", shape(u->at("left_hand_side")), " ", shape(u->at("right_hand_side")), ")");
  if (const Json* in = node.get("inclusion"))
    return cat("(in ", shape(in->at("element")), " ", shape(in->at("list")), ")");
  for (const char* kind : {"conjunction", "disjunction"}) {
    if (const Json* c = node.get(kind)) {
      std::string out = cat("(", kind[0] == 'c' ? "and" : "or");
      for (const Json& p : c->at(kind[0] == 'c' ? "conjunct" : "disjunct").as_array()) out += cat(" ", shape(p));
      return out + ")";
    }
  }
  return cat("?", compact(node));
}

// Runs `body` on a thread with `stack_bytes` of stack, so that deep inputs are
// tested against a known stack size (and sanitizer builds, whose frames are
// larger, can pass a larger one).
inline void run_with_stack(size_t stack_bytes, const std::function<void()>& body) {
  struct Job {
    const std::function<void()>* body;
    std::exception_ptr error;
  } job{&body, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      (*j->body)();
    } catch (...) {
      j->error = std::current_exception();
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, run, &job) != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (job.error) std::rethrow_exception(job.error);
}

inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace velorin::parser::testing
