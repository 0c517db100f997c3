// Imports over real files: lookup under several roots, prefixes and renaming,
// the parse-once cache, cycles, and every refusal.
#include "velorin/parser/imports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "velorin/parser/parse.h"

namespace velorin::parser {
namespace {

namespace fs = std::filesystem;

class Imports : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velorin_imports_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    r1_ = (base_ / "r1").string();
    r2_ = (base_ / "r2").string();
    fs::create_directories(r1_);
    fs::create_directories(r2_);
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const std::string& root, const std::string& relative, const std::string& text) {
    fs::path path = fs::path(root) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  Json parse(const std::string& source) { return parse_file(source, std::nullopt, {r1_, r2_}); }

  void expect_error(const std::string& source, const std::string& message, const std::string& location) {
    try {
      parse(source);
      ADD_FAILURE() << "no error for: " << source;
    } catch (const ParsingException& e) {
      EXPECT_EQ(e.message, message) << source;
      EXPECT_EQ(e.location.to_string(), location) << source;
    }
  }

  fs::path base_;
  std::string r1_, r2_;
};

std::vector<std::string> head_names(const Json& program) {
  std::vector<std::string> names;
  for (const Json& r : program.at("rule").as_array()) names.emplace_back(r.at("head").at("predicate_name").as_str());
  return names;
}

std::string first_conjunct(const Json& rule) {
  return std::string(
      rule.at("body").at("conjunction").at("conjunct").as_array()[0].at("predicate").at("predicate_name").as_str());
}

TEST_F(Imports, SynonymAndSecondRoot) {
  write(r1_, "lib/other.bx", "Other(1);");
  write(r2_, "lib/util.bx", "Helper(1); Tool(x) :- Helper(x); Made := Base(Tool); Base(x) :- x == 1;");
  Json program = parse("import lib.util.Tool as T;\nQ(x) :- T(x);");
  EXPECT_EQ(head_names(program), (std::vector<std::string>{"Q", "Util_Helper", "Util_Tool", "@Make", "Util_Base"}));
  const JsonArray& rules = program.at("rule").as_array();
  EXPECT_EQ(first_conjunct(rules[0]), "Util_Tool");
  EXPECT_EQ(first_conjunct(rules[2]), "Util_Helper");
  // The functor call's names are the module's own, so they carry its prefix.
  const JsonArray& make = rules[3].at("head").at("record").at("field_value").as_array();
  EXPECT_EQ(make[0].at("value").at("expression").at("literal").at("the_predicate").at("predicate_name"),
            Json("Util_Made"));
  EXPECT_EQ(make[1].at("value").at("expression").at("literal").at("the_predicate").at("predicate_name"),
            Json("Util_Base"));
  EXPECT_EQ(program.at("imported_predicates"),
            Json(arr({obj({{"file", "lib.util"}, {"predicate_name", "Tool"}, {"synonym", "T"}})})));
  EXPECT_EQ(program.at("predicates_prefix"), Json(""));
}

TEST_F(Imports, FirstRootWinsAndNoSynonymIsNull) {
  write(r1_, "lib/util.bx", "Tool(1);");
  write(r2_, "lib/util.bx", "Tool(2); Extra(3);");
  Json program = parse("import lib.util.Tool;\nQ(x) :- Tool(x);");
  EXPECT_EQ(head_names(program), (std::vector<std::string>{"Q", "Util_Tool"}));
  EXPECT_EQ(first_conjunct(program.at("rule").as_array()[0]), "Util_Tool");
  EXPECT_EQ(program.at("imported_predicates").as_array()[0].at("synonym"), Json());
}

TEST_F(Imports, ModulesAppendedInPathOrderAndParsedOnce) {
  // b.m imports a.n too; a second parse of a.n would find its prefix taken.
  write(r1_, "a/n.bx", "X(1); Y(2);");
  write(r1_, "b/m.bx", "import a.n.Y;\nZ(y) :- Y(y);");
  Json program = parse("import b.m.Z;\nimport a.n.X;\nimport a.n.Y as W;\nQ(x, y, z) :- X(x), W(y), Z(z);");
  EXPECT_EQ(head_names(program), (std::vector<std::string>{"Q", "N_X", "N_Y", "M_Z"}));
  EXPECT_EQ(first_conjunct(program.at("rule").as_array()[3]), "N_Y");
  EXPECT_EQ(program.at("imported_predicates").as_array().size(), 3u);
}

TEST_F(Imports, PrefixGrowsWithPathComponents) {
  write(r1_, "a/pkg/util.bx", "P(1);");
  write(r1_, "a/other/util.bx", "P(2);");
  write(r1_, "lib/my_Utils.bx", "P(3);");
  Json program =
      parse("import a.pkg.util.P;\nimport a.other.util.P as O;\nimport lib.my_Utils.P as M;\nQ() :- P(), O(), M();");
  EXPECT_EQ(head_names(program), (std::vector<std::string>{"Q", "otherUtil_P", "Util_P", "My_utils_P"}));
}

TEST_F(Imports, ModuleImportingModule) {
  write(r1_, "x/base.bx", "Item(1);");
  write(r1_, "x/mid.bx", "import x.base.Item as I;\nTwice(y) :- I(x), y == 2 * x;");
  Json program = parse("import x.mid.Twice;\nQ(y) :- Twice(y);");
  EXPECT_EQ(head_names(program), (std::vector<std::string>{"Q", "Base_Item", "Mid_Twice"}));
  EXPECT_EQ(first_conjunct(program.at("rule").as_array()[2]), "Base_Item");
}

TEST_F(Imports, Refusals) {
  write(r1_, "lib/util.bx", "Tool(1);");
  write(r1_, "x/util.bx", "P(1);");
  write(r1_, "y/util.bx", "P(2);");
  write(r1_, "main.bx", "P(1);");
  write(r1_, "a/b.bx", "import a.c.Q;\nP(x) :- Q(x);");
  write(r1_, "a/c.bx", "import a.b.P;\nQ(x) :- P(x);");
  fs::create_directories(fs::path(r1_) / "dir/mod.bx");
  write(r1_, "bad/utf.bx", "P(\"\xff\");");
  struct Case {
    std::string source, message, location;
  };
  const std::vector<Case> cases = {
      {"import lib.util.tool;", "One import per predicate please.", "lib.util.tool"},
      {"import a.b.C as D as E;", "Too many as", "a.b.C as D as E"},
      {"import a.b.P;\nQ(x) :- P(x);", "Circular imports are not allowed: main->a.b->a.c->a.b", "a.b"},
      {"import nope.x.P;\nQ() :- P();", "Imported file not found: nope/x.bx", "import nope.x.<PREDICATE>"},
      {"import lib.util.Tool as T;\nQ() :- Tool();", "Predicate imported but not used.", "lib.util -> T"},
      {"import lib.util.Missing;\nQ() :- Missing();", "Predicate imported but not defined.", "lib.util -> Missing"},
      {"import x.util.P;\nimport y.util.P as Y;\nQ() :- P(), Y();", "Import paths equal modulo _ and /.", "Util_"},
      {"import lib.util.Tool;\nUtil_Tool(2);\nQ() :- Tool();", "Predicate from file is overridden by importer.",
       "Util_Tool"},
      {"import main.P;\nQ() :- P();", "Empty import prefix", "main"},
      {"import dir.mod.P;\nQ() :- P();", "Failed to read file: Is a directory", r1_ + "/dir/mod.bx"},
      {"import bad.utf.P;\nQ() :- P();", "Failed to read file: the file is not valid UTF-8 text", r1_ + "/bad/utf.bx"},
  };
  for (const Case& c : cases) expect_error(c.source, c.message, c.location);
}

TEST_F(Imports, PathsMayNotLeaveTheRoots) {
  // A file just outside the roots, reachable by a parent reference.
  write(base_.string(), "secret.bx", "P(1);");
  for (const std::string path : {"..secret.P", "r1..secret.P", "a..b.P", ".P", "a/b.c.P", "/etc.passwd.P", "a.\\b.P"}) {
    const std::string statement = "import " + path;
    expect_error(statement + ";\nQ() :- P();", "Import path may not leave the import roots: " + path, statement);
  }
  // A component of blanks names a directory of that name inside the root.
  expect_error("import a. .P;\nQ() :- P();", "Imported file not found: a/ .bx", "import a. .<PREDICATE>");
}

TEST_F(Imports, EmptyRootListMeansCurrentDirectory) {
  write(r2_, "lib/util.bx", "Tool(1);");
  const fs::path previous = fs::current_path();
  fs::current_path(r2_);
  Json program;
  EXPECT_NO_THROW(program = parse_file("import lib.util.Tool;\nQ() :- Tool();", std::nullopt, {}));
  fs::current_path(previous);
  EXPECT_EQ(head_names(program), (std::vector<std::string>{"Q", "Util_Tool"}));
}

TEST_F(Imports, DeepChainsAreRefused) {
  // m0 imports m1 imports m2 ...: a chain far longer than any real program.
  const int files = static_cast<int>(kMaxImportDepth) + 20;
  for (int i = 0; i < files; ++i) {
    std::string text = "P(1);";
    if (i + 1 < files) text = "import d.m" + std::to_string(i + 1) + ".P as Q;\nP(x) :- Q(x);";
    write(r1_, "d/m" + std::to_string(i) + ".bx", text);
  }
  const std::string depth = std::to_string(kMaxImportDepth);
  expect_error("import d.m0.P;\nQ() :- P();",
               "Imports are nested too deeply: more than " + depth + " files in one chain.",
               "d.m" + std::to_string(kMaxImportDepth - 1));
}

TEST(RenamePredicate, CountsEveryOccurrence) {
  Json tree = obj({{"head", obj({{"predicate_name", "A"}})},
                   {"body", arr({obj({{"predicate_name", "A"}}), obj({{"predicate_name", "B"}}),
                                 obj({{"the_predicate", obj({{"predicate_name", "A"}})}})})}});
  EXPECT_EQ(rename_predicate(tree, "A", "M_A"), 3u);
  EXPECT_EQ(rename_predicate(tree, "A", "M_A"), 0u);
  EXPECT_EQ(tree.at("body").as_array()[1].at("predicate_name"), Json("B"));
}

}  // namespace
}  // namespace velorin::parser
