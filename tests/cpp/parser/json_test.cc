// Json value: equality, accessors' faults, rendering order and escapes.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "velorin/parser/json.h"

namespace velorin {
namespace {

TEST(Json, ObjectsCompareByContentNotInsertionOrder) {
  JsonObject a, b;
  a.set("x", 1);
  a.set("y", "s");
  b.set("y", "s");
  b.set("x", 1);
  EXPECT_EQ(Json(a), Json(b));
  EXPECT_EQ(Json(a).to_string_fmt(true), Json(b).to_string_fmt(true));
  b.set("x", 2);  // replacing a key keeps one entry
  EXPECT_EQ(b.size(), 2u);
  EXPECT_NE(Json(a), Json(b));
  EXPECT_NE(Json("1"), Json(1));
  EXPECT_NE(arr({1, 2}), arr({1}));
}

TEST(Json, StringsOfEveryLengthKeepTheirBytesThroughCopiesAndMoves) {
  // Around the inline bound, with a zero byte and bytes above 0x7F.
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 14, 15, 16, 23, 24, 100, 70000}) {
    std::string text(n, 'a');
    for (size_t i = 0; i < n; i += 7) text[i] = static_cast<char>(i % 3 == 0 ? 0 : 0xE9);
    Json value(text);
    ASSERT_EQ(value.as_str(), text) << n;
    Json copy(value);
    EXPECT_EQ(copy.as_str(), text) << n;
    EXPECT_EQ(copy, value);
    // A long string's characters stay put when it moves; views into it hold.
    const char* before = value.as_str().data();
    Json moved(std::move(value));
    EXPECT_EQ(moved.as_str(), text) << n;
    if (n > 15) {
      EXPECT_EQ(moved.as_str().data(), before) << n;
    }
    EXPECT_TRUE(value.is_null());
    Json in_tree = obj({{"k", arr({copy})}});
    in_tree = in_tree.at("k");  // a subtree assigned over its parent
    EXPECT_EQ(in_tree.as_array()[0].as_str(), text) << n;
  }
  EXPECT_NE(Json(std::string("ab")), Json(std::string("ab\0", 3)));
}

TEST(Json, KeysAreFoundOnlyWhenEveryByteMatches) {
  // Keys of every length up to past the inline limit, in small objects (the
  // ones searched by scanning), next to keys of their length that differ in
  // one byte only, wherever that byte is.
  for (size_t n = 1; n <= 40; ++n) {
    std::string key(n, 'k');
    for (size_t i = 0; i < n; ++i) key[i] = static_cast<char>('a' + i % 26);
    for (size_t at = 0; at < n; ++at) {
      std::string other = key, absent = key;
      other[at] = 'Z';
      absent[at] = '#';
      JsonObject object;
      object.set(key, 1);
      object.set(other, 2);
      object.set(key + "x", 3);
      ASSERT_NE(object.find(key), nullptr) << key;
      EXPECT_EQ(object.find(key)->as_int(), 1) << key;
      ASSERT_NE(object.find(other), nullptr) << other;
      EXPECT_EQ(object.find(other)->as_int(), 2) << other;
      EXPECT_EQ(object.find(absent), nullptr) << absent;
      EXPECT_EQ(object.find(key.substr(0, n - 1)), nullptr);
      // A long key's size is kept apart from the inline size byte.
      EXPECT_EQ(object.find(""), nullptr);
    }
  }
}

TEST(Json, ObjectEditsKeepEntriesSortedAndWhole) {
  // Inserts at the front, middle and back, replacements and erasures, past
  // the sizes where the entries grow and where lookups switch to a binary
  // search, against a map of the same edits. Values are strings long enough
  // to own a block, so a lost or doubled move shows.
  JsonObject object;
  std::map<std::string, std::string> model;
  const std::string pad(20, '.');
  unsigned seed = 7;
  for (int step = 0; step < 400; ++step) {
    seed = seed * 1103515245 + 12345;
    const std::string key = "k" + std::to_string((seed >> 8) % 23);
    const std::string value = key + pad + std::to_string(step);
    switch ((seed >> 16) % 4) {
      case 0: EXPECT_EQ(object.erase(key), model.erase(key) == 1) << key; break;
      case 1: object[key] = Json(value); break;
      default: object.set(key, Json(value)); break;
    }
    if ((seed >> 16) % 4 != 0) model[key] = value;
    ASSERT_EQ(object.size(), model.size());
    auto expected = model.begin();
    for (const auto& [k, v] : object) {
      EXPECT_EQ(k.view(), expected->first);
      EXPECT_EQ(v.as_str(), expected->second);
      ++expected;
    }
    for (const auto& [k, v] : model) ASSERT_NE(object.find(k), nullptr) << k;
  }
  // Copies and moves of the whole object keep every entry.
  JsonObject copy(object);
  EXPECT_EQ(Json(copy), Json(object));
  JsonObject moved(std::move(copy));
  EXPECT_EQ(Json(moved), Json(object));
  EXPECT_TRUE(copy.empty());
}

TEST(Json, WrongKindAccessorsNameBothKinds) {
  struct Case {
    Json value;
    std::function<void(const Json&)> access;
    const char* message;
  };
  std::vector<Case> cases = {
      {Json("s"), [](const Json& j) { j.as_object(); }, "expected object, got string"},
      {Json::array(), [](const Json& j) { j.as_str(); }, "expected string, got array"},
      {Json(true), [](const Json& j) { j.as_array(); }, "expected array, got bool"},
      {Json(), [](const Json& j) { j.as_int(); }, "expected int, got null"},
      {Json::object(), [](const Json& j) { j.as_int(); }, "expected int, got object"},
  };
  for (const Case& c : cases) {
    try {
      c.access(c.value);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Json, RenderingOrdersKeysByPriorityThenBytes) {
  Json o = obj({{"zeta", 1}, {"body", 2}, {"full_text", 3}, {"head", 4}, {"alpha", 5}});
  EXPECT_EQ(o.to_string_fmt(false), R"({"head":4,"body":2,"alpha":5,"zeta":1,"full_text":3})");
  Json field = obj({{"value", obj({{"expression", "e"}})}, {"field", 0}});
  EXPECT_EQ(field.to_string_fmt(false), R"({"field":0,"value":{"expression":"e"}})");
  Json p = obj({{"predicate", 1}, {"variable", 2}, {"record", 3}, {"conjunction", 4}, {"zzz", 5}});
  EXPECT_EQ(p.to_string_fmt(false), R"({"conjunction":4,"record":3,"variable":2,"predicate":1,"zzz":5})");
}

TEST(Json, IndentationIsOneSpacePerLevel) {
  Json v = obj({{"a", arr({obj({{"b", arr({"x"})}}), Json::array(), Json::object()})}});
  EXPECT_EQ(v.to_string_fmt(true),
            "{\n"
            " \"a\": [\n"
            "  {\n"
            "   \"b\": [\n"
            "    \"x\"\n"
            "   ]\n"
            "  },\n"
            "  [],\n"
            "  {}\n"
            " ]\n"
            "}");
  EXPECT_EQ(Json::array().to_string_fmt(true), "[]");
  EXPECT_EQ(Json::object().to_string_fmt(true), "{}");
}

TEST(Json, ScalarsAndEscapes) {
  struct Case {
    Json value;
    const char* text;
  };
  std::vector<Case> cases = {
      {Json(), "null"},
      {Json(true), "true"},
      {Json(false), "false"},
      {Json(int64_t{-42}), "-42"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::string("a\tb\"c\x1f")), "\"a\\tb\\\"c\\u001f\""},
      {Json(std::string("\n\r\\\x01")), "\"\\n\\r\\\\\\u0001\""},
      {Json(std::string("\x7f\xc3\xa9")), "\"\x7f\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.to_string_fmt(true), c.text);
}

TEST(Json, DeepTreesAreFreedWithoutRecursion) {
  Json root = Json::array();
  for (int i = 0; i < 1000000; ++i) {
    Json next = Json::array();
    next.push(std::move(root));
    root = std::move(next);
  }
  // Destroying a million-level tree must not overflow the stack.
  root = Json();
  EXPECT_TRUE(root.is_null());
}

TEST(Json, AssigningASubtreeToItsParentIsSafe) {
  Json v = obj({{"a", obj({{"b", 1}})}});
  v = v.at("a");
  EXPECT_EQ(v, obj({{"b", 1}}));
  Json w = obj({{"a", obj({{"b", 2}})}});
  w = std::move(w.at("a"));
  EXPECT_EQ(w, obj({{"b", 2}}));
}

TEST(Json, SizeBoundRefusesOnlyTextsOverIt) {
  // The bound is checked before rendering; a text of exactly the bound must
  // still render, one byte more must be refused.
  Json deep = Json("leaf \"quoted\"\n");
  for (int i = 0; i < 40; ++i) deep = obj({{"expression", std::move(deep)}, {"n", i}, {"list", arr({Json(), true, "x"})}});
  const Json cases[] = {deep, Json::array(), Json::object(), arr({1, arr({}), obj({})}), Json("plain")};
  for (const Json& value : cases) {
    for (bool indent : {true, false}) {
      const std::string text = value.to_string_fmt(indent);
      EXPECT_EQ(value.to_string_fmt(indent, text.size()), text);
      EXPECT_THROW(value.to_string_fmt(indent, text.size() - 1), TooLargeError);
    }
  }
}

TEST(Json, RenderingThatFreesGivesTheSameTextAndLeavesNull) {
  Json deep = Json("leaf");
  for (int i = 0; i < 3000; ++i) deep = obj({{"expression", std::move(deep)}, {"list", arr({i, "x\n", Json::object()})}});
  const Json cases[] = {deep, obj({{"zeta", 1}, {"head", arr({})}, {"body", "b"}}), Json::array(), Json("s"), Json(7)};
  for (const Json& value : cases) {
    for (bool indent : {true, false}) {
      const std::string text = value.to_string_fmt(indent);
      Json exact = value, over = value;
      EXPECT_EQ(std::move(exact).into_string_fmt(indent, text.size()), text);
      EXPECT_TRUE(exact.is_null());
      EXPECT_THROW(std::move(over).into_string_fmt(indent, text.size() - 1), TooLargeError);
    }
  }
}

TEST(Json, LongTextsAreEstimatedMidwayWithoutRefusingOnesThatFit) {
  // Past some tens of megabytes the writer bounds what is still to come from
  // the open containers; that bound must never exceed the real text.
  Json rows = Json::array();
  for (int i = 0; i < 80; ++i) {
    Json row = Json::array();
    for (int j = 0; j < 1000; ++j) row.push(obj({{"k", std::string(1000, 'a' + j % 26)}, {"n", j}}));
    rows.push(std::move(row));
  }
  const std::string text = rows.to_string_fmt(true);
  ASSERT_GT(text.size(), size_t{72} << 20);
  EXPECT_EQ(rows.to_string_fmt(true, text.size()).size(), text.size());
  EXPECT_THROW(rows.to_string_fmt(true, text.size() - 1), TooLargeError);
  EXPECT_EQ(Json(rows).into_string_fmt(true, text.size()), text);

  // Quadratic indentation: about 2 GB of text, refused long before that much
  // is written (a full write would take seconds and gigabytes).
  Json nested = Json("x");
  for (int i = 0; i < 60000; ++i) nested = arr({std::move(nested), Json()});
  EXPECT_THROW(nested.to_string_fmt(true, size_t{1} << 30), TooLargeError);
  EXPECT_THROW(std::move(nested).into_string_fmt(true, size_t{1} << 30), TooLargeError);
}

TEST(Json, EqualityOfTreesDeeperThanTheRecursionLimit) {
  auto chain = [](int depth, int leaf) {
    Json root = Json(leaf);
    for (int i = 0; i < depth; ++i) root = obj({{"a", std::move(root)}});
    return root;
  };
  EXPECT_EQ(chain(5000, 1), chain(5000, 1));
  EXPECT_NE(chain(5000, 1), chain(5000, 2));
  EXPECT_NE(chain(5000, 1), chain(4999, 1));
}

}  // namespace
}  // namespace velorin
