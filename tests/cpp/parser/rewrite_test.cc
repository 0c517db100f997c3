// Tree rewrites on hand-built rule lists: disjunctive normal form and its
// limits, multi-body aggregation, aggregations as expressions.
#include "velorin/parser/rewrite.h"

#include <gtest/gtest.h>

#include "velorin/parser/nodes.h"
#include "velorin/parser/parse.h"

namespace velorin::parser {
namespace {

Json call(const std::string& name, JsonArray fields = {}) {
  return obj({{"predicate_name", name}, {"record", obj({{"field_value", Json(std::move(fields))}})}});
}
Json pred(const std::string& name) { return obj({{"predicate", call(name)}}); }
using nodes::object;

Json conj(JsonArray items) { return object("conjunction", object("conjunct", Json(std::move(items)))); }
Json disj(JsonArray items) { return object("disjunction", object("disjunct", Json(std::move(items)))); }
Json var(const Json& name) { return obj({{"variable", obj({{"var_name", name}})}}); }
Json number(const std::string& n) { return obj({{"literal", obj({{"the_number", obj({{"number", n}})}})}}); }

Json rule(Json head, std::optional<Json> body, const std::string& text) {
  Json r = obj({{"head", std::move(head)}, {"full_text", text}});
  if (body) r.set("body", std::move(*body));
  return r;
}

// Predicate names of a rewritten flat body, e.g. "A,C".
std::string body_names(const Json& r) {
  std::string out;
  for (const Json& c : r.at("body").at("conjunction").at("conjunct").as_array()) {
    if (!out.empty()) out += ",";
    out += std::string(c.at("predicate").at("predicate_name").as_str());
  }
  return out;
}

std::vector<std::string> all_bodies(const JsonArray& rules) {
  std::vector<std::string> out;
  for (const Json& r : rules) out.push_back(body_names(r));
  return out;
}

TEST(DnfRewrite, Alternatives) {
  struct Case {
    const char* name;
    Json body;
    std::vector<std::string> bodies;
  };
  std::vector<Case> cases;
  cases.push_back({"single conjunct is wrapped", pred("A"), {"A"}});
  cases.push_back({"product in order",
                   conj({disj({pred("A"), pred("B")}), disj({pred("C"), pred("D")})}),
                   {"A,C", "A,D", "B,C", "B,D"}});
  cases.push_back({"flat conjunction stays", conj({pred("A"), pred("B")}), {"A,B"}});
  cases.push_back({"nested conjunction flattens", conj({pred("A"), conj({pred("B"), pred("C")})}), {"A,B,C"}});
  cases.push_back({"disjunction inside conjunction inside disjunction",
                   disj({pred("A"), conj({pred("B"), disj({pred("C"), pred("D")})}), pred("E")}),
                   {"A", "B,C", "B,D", "E"}});
  cases.push_back({"conjunct before and after a disjunction",
                   conj({pred("A"), disj({pred("B"), disj({pred("C"), pred("D")})}), pred("E")}),
                   {"A,B,E", "A,C,E", "A,D,E"}});
  for (Case& c : cases) {
    JsonArray rules;
    rules.push_back(rule(call("P"), std::move(c.body), "P :- text"));
    JsonArray out = dnf_rewrite(std::move(rules));
    EXPECT_EQ(all_bodies(out), c.bodies) << c.name;
    for (const Json& r : out) {
      EXPECT_EQ(r.at("full_text"), Json("P :- text")) << c.name;
      EXPECT_EQ(r.at("head"), call("P")) << c.name;
    }
  }
}

TEST(DnfRewrite, KeepsFactsAndOtherKeysAndOrder) {
  JsonArray rules;
  rules.push_back(rule(call("F"), std::nullopt, "F()"));
  Json distinct = rule(call("P"), disj({pred("A"), pred("B")}), "P distinct");
  distinct.set("distinct_denoted", true);
  rules.push_back(std::move(distinct));
  rules.push_back(rule(call("Q"), pred("C"), "Q"));
  JsonArray out = dnf_rewrite(std::move(rules));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], rule(call("F"), std::nullopt, "F()"));
  EXPECT_EQ(body_names(out[1]), "A");
  EXPECT_EQ(body_names(out[2]), "B");
  EXPECT_EQ(out[1].at("distinct_denoted"), Json(true));
  EXPECT_EQ(out[2].at("distinct_denoted"), Json(true));
  EXPECT_EQ(body_names(out[3]), "C");
}

TEST(DnfRewrite, BodyIsRebuiltAsABareConjunction) {
  // A flat conjunction passes through untouched only when it carries nothing
  // else; any other key on its objects is dropped by the rebuild.
  Json outer_extra = conj({pred("A")});
  outer_extra.set("expression_heritage", "A");
  Json inner_extra = conj({pred("A")});
  inner_extra.at("conjunction").set("expression_heritage", "A");
  for (const Json* body : {&outer_extra, &inner_extra}) {
    JsonArray rules;
    rules.push_back(rule(call("P"), *body, "P :- A"));
    JsonArray out = dnf_rewrite(std::move(rules));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], rule(call("P"), conj({pred("A")}), "P :- A"));
  }
}

TEST(DnfRewrite, LeavesPropositionsInsideExpressionsAlone) {
  // A negation is a predicate whose combine body holds its own conjunction;
  // only the rule body's own structure is normalised.
  Json inner = conj({disj({pred("A"), pred("B")})});
  Json negation = obj(
      {{"predicate",
        call("IsNull",
             {obj({{"field", 0}, {"value", obj({{"expression", obj({{"combine", obj({{"body", inner}})}})}})}})})}});
  JsonArray rules;
  rules.push_back(rule(call("P"), negation, "P"));
  JsonArray out = dnf_rewrite(std::move(rules));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("body"), conj({negation}));
}

TEST(DnfRewrite, DeepNestingNeedsNoNativeStack) {
  Json body = pred("A");
  constexpr int kDepth = 100000;
  for (int i = 0; i < kDepth; ++i) {
    JsonArray pair;  // built by moves: an initializer list would copy the deep tree each time
    pair.push_back(pred("A"));
    pair.push_back(std::move(body));
    body = conj(std::move(pair));
  }
  JsonArray rules;
  rules.push_back(rule(call("P"), std::move(body), "P"));
  JsonArray out = dnf_rewrite(std::move(rules));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].at("body").at("conjunction").at("conjunct").as_array().size(), size_t{kDepth + 1});
}

// «(A0|B0), (A1|B1), ...»: 2^groups alternatives.
Json doubling_body(int groups, Json extra = Json()) {
  JsonArray conjuncts;
  for (int i = 0; i < groups; ++i)
    conjuncts.push_back(
        disj({pred(std::string("A").append(std::to_string(i))), pred(std::string("B").append(std::to_string(i)))}));
  if (!extra.is_null()) conjuncts.push_back(std::move(extra));
  return conj(std::move(conjuncts));
}

TEST(DnfRewrite, ExplosionIsRefused) {
  {
    JsonArray rules;
    rules.push_back(rule(call("P"), doubling_body(13), "P :- big"));
    EXPECT_EQ(dnf_rewrite(std::move(rules)).size(), 8192u);
  }
  try {
    JsonArray rules;
    rules.push_back(rule(call("P"), doubling_body(14), "P :- too big"));
    dnf_rewrite(std::move(rules));
    FAIL();
  } catch (const ParsingException& e) {
    EXPECT_EQ(e.message, "Disjunctions in the rule body expand into more than 10000 rules.");
    EXPECT_EQ(e.location.to_string(), "P :- too big");
  }
  // Fewer alternatives, but each copy repeats a large conjunct or a long rule text.
  const std::string too_large = "Disjunctions in the rule body expand into rules too large to build (over 128 MiB).";
  JsonArray big;
  for (int i = 0; i < 1000; ++i) big.push_back(Json("x"));
  const std::string long_text = "P :- " + std::string(20000, '#');
  struct Case {
    Json body;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({doubling_body(12, obj({{"predicate", Json(std::move(big))}})), "P :- wide"});
  cases.push_back({doubling_body(13), long_text});
  for (Case& c : cases) {
    try {
      JsonArray rules;
      rules.push_back(rule(call("P"), std::move(c.body), c.text));
      dnf_rewrite(std::move(rules));
      ADD_FAILURE() << c.text.substr(0, 20);
    } catch (const ParsingException& e) {
      EXPECT_EQ(e.message, too_large);
      EXPECT_EQ(e.location.to_string(), c.text);
    }
  }
}

// The parser weighs each rule for the size limit in the walk that checks how
// deeply aggregating expressions nest; the weight must be estimated_bytes.
TEST(DnfRewrite, WeightFromTheNestingCheckIsTheEstimate) {
  auto nested = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "Sum{";
    t += "x";
    for (int i = 0; i < n; ++i) t += " :- P(x)}";
    return t;
  };
  const std::string source = "P(1); Q(v: " + nested(4) + ") :- P(x), (x > 1 | x < 0);" +
                             "R(s: \"a;b\", x? += y) distinct :- P(x), y = [1, {a: 2}];";
  const Json program = parse_file(source, std::nullopt, {});
  for (const Json& rule : program.at("rule").as_array()) {
    EXPECT_EQ(estimated_bytes_checking_combines(rule, 100), std::optional<size_t>(estimated_bytes(rule)));
  }
  const Json deep = parse_file("Q(v: " + nested(10) + ") :- P(x);", std::nullopt, {});
  const Json& rule = deep.at("rule").as_array().at(0);
  EXPECT_EQ(estimated_bytes_checking_combines(rule, 10), std::optional<size_t>(estimated_bytes(rule)));
  EXPECT_EQ(estimated_bytes_checking_combines(rule, 9), std::nullopt);
}

// ---- multi-body aggregation ----

Json aggregated(const std::string& field, const std::string& op, Json argument, const std::string& heritage) {
  return obj(
      {{"field", field},
       {"value",
        obj({{"aggregation",
              obj({{"operator", op}, {"argument", std::move(argument)}, {"expression_heritage", heritage}})}})}});
}
Json plain(Json field, Json expression) {
  return obj({{"field", std::move(field)}, {"value", obj({{"expression", std::move(expression)}})}});
}
Json distinct_rule(Json head, Json body, const std::string& text) {
  Json r = rule(std::move(head), conj({std::move(body)}), text);
  r.set("distinct_denoted", true);
  return r;
}

TEST(MultiBodyAggregation, AuxiliaryRulesInPlaceAndAggregatingRuleAtEnd) {
  JsonArray rules;
  rules.push_back(rule(call("Q"), conj({pred("A")}), "Q :- A"));
  rules.push_back(distinct_rule(call("N", {plain(0, var("k")), aggregated("x", "+", number("1"), " += 1")}), pred("A"),
                                "N(k, x? += 1) distinct :- A(x)"));
  rules.push_back(rule(call("R"), std::nullopt, "R()"));
  rules.push_back(distinct_rule(call("N", {plain(0, var("k")), aggregated("x", "+", number("2"), "+= 2")}), pred("B"),
                                "N(k, x? += 2) distinct :- B(x)"));
  JsonArray out = multi_body_aggregation_rewrite(std::move(rules));
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].at("head"), call("Q"));
  EXPECT_EQ(out[2].at("head"), call("R"));

  for (int i : {1, 3}) {
    const Json& aux = out[i];
    EXPECT_FALSE(aux.has("distinct_denoted"));
    EXPECT_EQ(aux.at("head"), call("N_MultBodyAggAux", {plain(0, var("k")), plain("x", number(i == 1 ? "1" : "2"))}));
  }
  EXPECT_EQ(out[1].at("body"), conj({pred("A")}));
  EXPECT_EQ(out[3].at("full_text"), Json("N(k, x? += 2) distinct :- B(x)"));

  // Variables of the aggregating rule are named after the fields; a
  // positional field's variable is its position.
  Json expected =
      obj({{"head", call("N", {plain(0, var(0)), aggregated("x", "+", var("x"), " += 1")})},
           {"body", conj({obj({{"predicate", call("N_MultBodyAggAux", {plain(0, var(0)), plain("x", var("x"))})}})})},
           {"full_text", "N(k, x? += 2) distinct :- B(x)"},
           {"distinct_denoted", true}});
  EXPECT_EQ(out[4], expected);
}

TEST(MultiBodyAggregation, LeavesNonQualifyingPredicatesAlone) {
  JsonArray rules;
  rules.push_back(distinct_rule(call("One", {aggregated("x", "Max", number("1"), "Max= 1")}), pred("A"), "one"));
  rules.push_back(rule(call("Two"), conj({pred("A")}), "two a"));
  rules.push_back(distinct_rule(call("Two"), pred("B"), "two b"));  // first rule decides
  JsonArray copy = rules;
  EXPECT_EQ(multi_body_aggregation_rewrite(std::move(rules)), copy);
}

TEST(MultiBodyAggregation, AggregatingRulesComeInTheOrderOfTheirFirstRules) {
  auto summing = [](const char* name, const char* text) {
    return distinct_rule(call(name, {aggregated("x", "+", number("1"), "+= 1")}), pred("A"), text);
  };
  JsonArray rules;
  rules.push_back(rule(call("P"), conj({pred("A")}), "p"));
  rules.push_back(summing("M", "m1"));
  rules.push_back(summing("P", "p distinct"));  // not a group: its first rule decides
  rules.push_back(summing("N", "n1"));
  rules.push_back(summing("M", "m2"));
  rules.push_back(summing("N", "n2"));
  std::vector<std::string> heads;
  for (const Json& r : multi_body_aggregation_rewrite(std::move(rules)))
    heads.emplace_back(r.at("head").at("predicate_name").as_str());
  EXPECT_EQ(heads, (std::vector<std::string>{"P", "M_MultBodyAggAux", "P", "N_MultBodyAggAux", "M_MultBodyAggAux",
                                             "N_MultBodyAggAux", "M", "N"}));
}

TEST(MultiBodyAggregation, Errors) {
  struct Case {
    const char* name;
    Json second_head;
    bool second_distinct;
    std::string message;
    std::string location;
  };
  std::vector<Case> cases;
  cases.push_back({"other operator", call("N", {aggregated("x", "Max", number("2"), "Max= 2")}), true,
                   "Signature differs for bodies.", "second"});
  cases.push_back({"other field name", call("N", {aggregated("y", "+", number("2"), "+= 2")}), true,
                   "Signature differs for bodies.", "second"});
  cases.push_back({"plain instead of aggregated", call("N", {plain("x", number("2"))}), true,
                   "Signature differs for bodies.", "second"});
  cases.push_back({"extra field", call("N", {aggregated("x", "+", number("2"), "+= 2"), plain("z", number("1"))}), true,
                   "Signature differs for bodies.", "second"});
  cases.push_back({"not distinct", call("N", {aggregated("x", "+", number("2"), "+= 2")}), false,
                   "Inconsistency in distinct denoting.", "N"});
  for (Case& c : cases) {
    JsonArray rules;
    rules.push_back(distinct_rule(call("N", {aggregated("x", "+", number("1"), "+= 1")}), pred("A"), "first"));
    Json second = rule(std::move(c.second_head), conj({pred("B")}), "second");
    if (c.second_distinct) second.set("distinct_denoted", true);
    rules.push_back(std::move(second));
    try {
      multi_body_aggregation_rewrite(std::move(rules));
      ADD_FAILURE() << c.name;
    } catch (const ParsingException& e) {
      EXPECT_EQ(e.message, c.message) << c.name;
      EXPECT_EQ(e.location.to_string(), c.location) << c.name;
    }
  }
}

TEST(MultiBodyAggregation, SignatureIgnoresExpressionsAndHeritage) {
  JsonArray rules;
  rules.push_back(
      distinct_rule(call("N", {plain("k", var("a")), aggregated("x", "Sum", var("a"), "Sum= a")}), pred("A"), "1"));
  rules.push_back(distinct_rule(call("N", {plain("k", number("7")), aggregated("x", "Sum", number("3"), " Sum=3")}),
                                pred("B"), "2"));
  EXPECT_EQ(multi_body_aggregation_rewrite(std::move(rules)).size(), 3u);
}

TEST(RuleFacts, RewritesByFactsChangeWhatTheWalkOverEveryRuleChanges) {
  // parse hands these rewrites the facts it noted of each rule as it parsed
  // it; they must change what walking every rule changes, and hand on the
  // facts of the rules they return.
  auto program = [] {
    JsonArray rules;
    rules.push_back(rule(call("Q"), conj({pred("A")}), "Q :- A"));
    rules.push_back(distinct_rule(call("N", {plain(0, var("k")), aggregated("x", "+", number("1"), " += 1")}),
                                  pred("A"), "n1"));
    rules.push_back(
        rule(call("O", {aggregated("y", "Max", number("3"), "Max= 3")}), conj({pred("A")}), "aggregates, not distinct"));
    rules.push_back(distinct_rule(call("M", {aggregated("z", "Sum", number("2"), "Sum= 2")}), pred("B"), "m"));
    rules.push_back(distinct_rule(call("N", {plain(0, var("k")), aggregated("x", "+", number("2"), "+= 2")}),
                                  pred("B"), "n2"));
    return rules;
  };
  JsonArray walked = rewrite_aggregations_as_expressions(multi_body_aggregation_rewrite(program()));

  JsonArray rules = program();
  std::vector<RuleFacts> facts;
  for (const Json& r : rules) facts.push_back(rule_facts(r));
  EXPECT_EQ(facts[1].name, std::optional<std::string>("N"));
  EXPECT_TRUE(facts[1].distinct && facts[1].aggregating);
  EXPECT_FALSE(facts[0].distinct || facts[0].aggregating);
  EXPECT_TRUE(!facts[2].distinct && facts[2].aggregating);

  rules = multi_body_aggregation_rewrite(std::move(rules), facts);
  ASSERT_EQ(facts.size(), rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    const RuleFacts expected = rule_facts(rules[i]);
    EXPECT_EQ(facts[i].name, expected.name) << i;
    EXPECT_EQ(facts[i].distinct, expected.distinct) << i;
    EXPECT_EQ(facts[i].aggregating, expected.aggregating) << i;
  }
  EXPECT_EQ(rewrite_aggregations_as_expressions(std::move(rules), facts), walked);
}

TEST(StripAggregationHeritage, RemovesOnlyAggregationHeritage) {
  JsonArray fields{aggregated("x", "+", number("1"), "+= 1"), plain("k", var("k"))};
  JsonArray stripped = strip_aggregation_heritage(fields);
  EXPECT_FALSE(stripped[0].at("value").at("aggregation").has("expression_heritage"));
  EXPECT_EQ(stripped[0].at("value").at("aggregation").at("operator"), Json("+"));
  EXPECT_EQ(stripped[1], fields[1]);
  EXPECT_TRUE(fields[0].at("value").at("aggregation").has("expression_heritage"));  // input untouched
}

TEST(RewriteAggregationsAsExpressions, OperatorsBecomeFunctionCalls) {
  struct Case {
    std::string op, function;
  };
  const std::vector<Case> cases = {{"+", "Agg+"}, {"++", "Agg++"}, {"*", "`*`"}, {"Sum", "Sum"}, {"Max", "Max"}};
  for (const Case& c : cases) {
    JsonArray rules;
    rules.push_back(rule(call("P", {plain("k", var("k")), aggregated("s", c.op, var("x"), " " + c.op + "= x")}),
                         conj({pred("A")}), "P"));
    JsonArray out = rewrite_aggregations_as_expressions(std::move(rules));
    Json expected_call =
        obj({{"call", call(c.function, {plain(0, var("x"))})}, {"expression_heritage", " " + c.op + "= x"}});
    Json expected_field = obj(
        {{"field", "s"},
         {"value",
          obj({{"aggregation", obj({{"expression", expected_call}, {"expression_heritage", " " + c.op + "= x"}})}})}});
    const JsonArray& fields = out[0].at("head").at("record").at("field_value").as_array();
    EXPECT_EQ(fields[1], expected_field) << c.op;
    EXPECT_EQ(fields[0], plain("k", var("k"))) << c.op;
  }
}

TEST(RewriteAggregationsAsExpressions, CombinesInsideBodiesKeepTheirOperators) {
  Json combine = obj({{"head", call("Combine", {aggregated("bralix_value", "Min", number("1"), "Min= 1")})}});
  Json body = conj({obj({{"predicate", call("IsNull", {plain(0, obj({{"combine", combine}}))})}})});
  JsonArray rules;
  rules.push_back(rule(call("P"), body, "P"));
  JsonArray out = rewrite_aggregations_as_expressions(std::move(rules));
  EXPECT_EQ(out[0].at("body"), body);
}

}  // namespace
}  // namespace velorin::parser
