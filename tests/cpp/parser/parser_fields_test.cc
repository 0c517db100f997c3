// Named fields: a field of a plain name and a colon is cut without the
// general split, and must give what the general split gives. A blank before
// the colon sends the same field through the general split.
#include <gtest/gtest.h>

#include "tree_shape.h"
#include "velorin/parser/expression.h"

namespace velorin::parser {
namespace {

std::string call_outcome(const std::string& text) {
  try {
    std::optional<Json> call = parse_call(testing::span_of(text), /*aggregation_allowed=*/true);
    return call ? testing::compact(*call) : "no call";
  } catch (const ParsingException& e) {
    return "error: " + e.message;
  }
}

TEST(ParserFields, PlainNameCutMatchesGeneralSplit) {
  const std::string_view fields[] = {
      "a:",         "a: b",          "a:b",        "a_1: x + 1",   "A:",          "A: 1",       "`a`:",
      "a: \"x:y\"", "a: {b: 1}",     "a: (b)",     "x_1:",         "a: b: c",     "a: [1, 2]",  "1: a",
      "a: b? c",    "s? Sum= a",     "a: ((b))",    "a: f(b: 1)",   "a: b, c: d",  "a:, b",      "a: x_y",
  };
  for (std::string_view field : fields) {
    const size_t colon = std::min(field.find(':'), field.size());
    const std::string general = std::string(field.substr(0, colon)) + " " + std::string(field.substr(colon));
    SCOPED_TRACE(std::string(field) + " | " + general);
    const std::string direct = call_outcome("F(" + std::string(field) + ")");
    EXPECT_EQ(direct, call_outcome("F(" + general + ")"));
    EXPECT_NE(direct, "no call");
  }
}

}  // namespace
}  // namespace velorin::parser
