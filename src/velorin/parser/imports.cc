// Import statements, module lookup and the renaming of imported predicates.
//   import lib.util.Tool as T;   reads lib/util.bx under the first import root
//                                that has it; the module's predicates become
//                                Util_*, and the importer's T becomes Util_Tool.
#include "velorin/parser/imports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <utility>

#include "velorin/parser/parse.h"

namespace velorin::parser {

namespace {

constexpr std::string_view kImport = "import ";
constexpr std::string_view kAs = " as ";

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_dots(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// A module path becomes a file path under a root; no component may name
// anything but one ordinary directory or file name, so the lookup can never
// reach outside the roots.
bool stays_under_root(const std::vector<std::string_view>& components) {
  for (std::string_view c : components) {
    if (c.empty() || c == "." || c == "..") return false;
    for (char ch : c)
      if (ch == '/' || ch == '\\' || ch == '\0') return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Reads a whole file; on failure returns the system's error text instead.
bool read_file(const std::string& path, std::string& content, std::string& error) {
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  char buffer[65536];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof buffer, f);
    content.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) {
    error = std::strerror(err != 0 ? err : EIO);
    return false;
  }
  if (!valid_utf8(content)) {
    error = "the file is not valid UTF-8 text";
    return false;
  }
  return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Upper-cases the first character and lower-cases the rest (ASCII letters
// only); a component that starts with a multi-byte character stays as it is.
std::string capitalise(std::string_view component) {
  std::string out(component);
  if (out.empty() || static_cast<unsigned char>(out[0]) >= 0x80) return out;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

// Visits every "predicate_name" string in the tree, without recursion.
template <typename Visit>
void for_each_predicate_name(Json& tree, Visit visit) {
  std::vector<Json*> pending{&tree};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (Json& child : node->as_array_mut()) pending.push_back(&child);
    } else if (node->is_object()) {
      for (auto& [key, value] : node->as_object_mut()) {
        if (key == "predicate_name" && value.is_string()) {
          visit(value);
        } else {
          pending.push_back(&value);
        }
      }
    }
  }
}

std::string_view head_name(const Json& rule) { return rule.at("head").at("predicate_name").as_str(); }

}  // namespace

void import_statement(const SpanString& statement, ImportState& state, const std::vector<std::string>& chain,
                      FileImports& imports) {
  const std::string text(statement.view().substr(kImport.size()));
  std::string_view path = text;
  std::optional<std::string> synonym;
  if (size_t as = text.find(kAs); as != std::string::npos) {
    if (text.find(kAs, as + kAs.size()) != std::string::npos) throw ParsingException("Too many as", SpanString(text));
    path = trim(std::string_view(text).substr(0, as));
    synonym = std::string(trim(std::string_view(text).substr(as + kAs.size())));
  } else {
    path = trim(path);
  }

  std::vector<std::string_view> components = split_dots(path);
  const std::string predicate(components.back());
  components.pop_back();
  if (predicate.empty() || predicate[0] < 'A' || predicate[0] > 'Z')
    throw ParsingException("One import per predicate please.", SpanString(std::string(path)));
  if (!stays_under_root(components))
    throw ParsingException("Import path may not leave the import roots: " + std::string(path), statement);
  std::string module;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) module += '.';
    module += components[i];
  }

  if (!state.parsed_imports.contains(module)) {
    if (state.importing.contains(module))
      throw ParsingException("Circular imports are not allowed: " + join(chain, "->") + "->" + module,
                             SpanString(module));
    if (chain.size() >= kMaxImportDepth)
      throw ParsingException(
          "Imports are nested too deeply: more than " + std::to_string(kMaxImportDepth) + " files in one chain.",
          SpanString(module));
    state.importing.insert(module);
    std::string relative = module;
    for (char& c : relative)
      if (c == '.') c = '/';
    relative += ".bx";
    static const std::vector<std::string> kCurrentDirectory{"."};
    const std::vector<std::string>& roots = state.import_root.empty() ? kCurrentDirectory : state.import_root;
    std::optional<std::string> found;
    for (const std::string& root : roots) {
      std::filesystem::path candidate = std::filesystem::path(root) / relative;
      std::error_code ec;
      if (std::filesystem::exists(candidate, ec)) {
        found = candidate.string();
        break;
      }
    }
    if (!found)
      throw ParsingException("Imported file not found: " + relative, SpanString("import " + module + ".<PREDICATE>"));
    std::string content;
    std::string error;
    if (!read_file(*found, content, error)) throw ParsingException("Failed to read file: " + error, SpanString(*found));
    Json node = parse_file_internal(content, module, state, chain);
    state.parsed_imports.emplace(module, std::move(node));
    state.importing.erase(module);
  }

  if (!imports.defined_by_module.contains(module)) {
    const Json& node = state.parsed_imports.find(module)->second;
    imports.defined_by_module.emplace(module, defined_predicates(node.at("rule").as_array()));
  }
  imports.statements.push_back(ImportStatement{std::move(module), predicate, std::move(synonym)});
}

std::set<std::string> made_predicates(const JsonArray& rules) {
  std::set<std::string> made;
  for (const Json& rule : rules) {
    const Json& head = rule.at("head");
    if (head.at("predicate_name").as_str() != "@Make") continue;
    // A hand-written @Make may hold anything; only a predicate literal names
    // a new predicate.
    const Json* record = head.get("record");
    const Json* fields = record != nullptr && record->is_object() ? record->get("field_value") : nullptr;
    if (fields == nullptr || !fields->is_array() || fields->as_array().empty()) continue;
    const Json& first = fields->as_array().front();
    const Json* value = first.is_object() ? first.get("value") : nullptr;
    const Json* expression = value != nullptr && value->is_object() ? value->get("expression") : nullptr;
    const Json* literal = expression != nullptr && expression->is_object() ? expression->get("literal") : nullptr;
    const Json* predicate = literal != nullptr && literal->is_object() ? literal->get("the_predicate") : nullptr;
    const Json* name = predicate != nullptr && predicate->is_object() ? predicate->get("predicate_name") : nullptr;
    if (name != nullptr && name->is_string()) made.emplace(name->as_str());
  }
  return made;
}

std::set<std::string> defined_predicates(const JsonArray& rules) {
  std::set<std::string> defined = made_predicates(rules);
  for (const Json& rule : rules) defined.emplace(head_name(rule));
  return defined;
}

size_t rename_predicate(Json& tree, std::string_view old_name, std::string_view new_name) {
  size_t count = 0;
  for_each_predicate_name(tree, [&](Json& name) {
    if (name.as_str() == old_name) {
      name = Json(new_name);
      ++count;
    }
  });
  return count;
}

std::string module_prefix(std::string_view module_path, const ImportState& state) {
  std::set<std::string_view> taken;
  for (const auto& [path, node] : state.parsed_imports) taken.insert(node.at("predicates_prefix").as_str());
  const std::vector<std::string_view> components = split_dots(module_path);
  size_t index = components.size() - 1;
  std::string candidate = capitalise(components[index]) + "_";
  while (taken.contains(candidate)) {
    // The first component is never part of a prefix, so once the second is
    // in and the prefix still collides, nothing can tell the modules apart.
    if (index <= 1) throw ParsingException("Import paths equal modulo _ and /.", SpanString(candidate));
    --index;
    candidate = std::string(components[index]) + candidate;
  }
  return candidate;
}

void rename_own_predicates(JsonArray& rules, const std::string& prefix) {
  // One pass with a map renames every name exactly once, even when a
  // prefixed name happens to equal another name the file defines.
  std::unordered_map<std::string, std::string> renamed;
  for (const std::string& name : defined_predicates(rules)) {
    if (name.starts_with("@") || name == "++?") continue;
    renamed.emplace(name, prefix + name);
  }
  if (renamed.empty()) return;
  for (Json& rule : rules) {
    for_each_predicate_name(rule, [&](Json& name) {
      auto it = renamed.find(std::string(name.as_str()));
      if (it != renamed.end()) name = Json(it->second);
    });
  }
}

void resolve_imports(JsonArray& rules, const FileImports& imports, const ImportState& state) {
  const std::vector<ImportStatement>& statements = imports.statements;
  if (statements.empty()) return;
  std::vector<std::string> prefixes;
  prefixes.reserve(statements.size());
  for (const ImportStatement& s : statements)
    prefixes.emplace_back(state.parsed_imports.find(s.module_path)->second.at("predicates_prefix").as_str());

  // All imports are redirected in one walk over the rules. The first import of
  // a local name takes every use of it (a repeated name is then unused), and a
  // redirected name is not looked at again. An import with an empty prefix
  // fails when its turn comes below, so the imports after it never apply.
  std::unordered_map<std::string, size_t> import_of_name;
  for (size_t i = 0; i < statements.size() && !prefixes[i].empty(); ++i)
    import_of_name.try_emplace(statements[i].local_name(), i);
  std::vector<size_t> uses(statements.size(), 0);
  if (!import_of_name.empty()) {
    for (Json& rule : rules) {
      for_each_predicate_name(rule, [&](Json& name) {
        auto it = import_of_name.find(std::string(name.as_str()));
        if (it == import_of_name.end()) return;
        const size_t i = it->second;
        name = Json(prefixes[i] + statements[i].predicate);
        ++uses[i];
      });
    }
  }

  for (size_t i = 0; i < statements.size(); ++i) {
    const ImportStatement& s = statements[i];
    if (prefixes[i].empty()) throw ParsingException("Empty import prefix", SpanString(s.module_path));
    const std::set<std::string>& defined = imports.defined_by_module.find(s.module_path)->second;
    if (!defined.contains(prefixes[i] + s.predicate) && !defined.contains(s.predicate))
      throw ParsingException("Predicate imported but not defined.", SpanString(s.module_path + " -> " + s.predicate));
    if (uses[i] == 0)
      throw ParsingException("Predicate imported but not used.", SpanString(s.module_path + " -> " + s.local_name()));
  }
}

void append_module_rules(JsonArray& rules, ImportState& state, bool take_rules) {
  // Without imports there is nothing to append and no name to compare.
  if (state.parsed_imports.empty()) return;
  std::set<std::string, std::less<>> defined;
  for (const Json& rule : rules) defined.emplace(head_name(rule));
  // std::map orders module paths by their bytes.
  for (auto& [path, node] : state.parsed_imports) {
    JsonArray& module_rules = node.at("rule").as_array_mut();
    std::set<std::string, std::less<>> names;
    for (const Json& rule : module_rules) names.emplace(head_name(rule));
    for (const std::string& name : names) {
      if (!name.empty() && name[0] != '@' && defined.contains(name))
        throw ParsingException("Predicate from file is overridden by importer.", SpanString(name));
    }
    defined.merge(names);
    if (take_rules) {
      for (Json& rule : module_rules) rules.push_back(std::move(rule));
      module_rules.clear();
    } else {
      rules.insert(rules.end(), module_rules.begin(), module_rules.end());
    }
  }
}

Json imported_predicates(const FileImports& imports) {
  JsonArray list;
  list.reserve(imports.statements.size());
  for (const ImportStatement& s : imports.statements) {
    list.push_back(obj({{"file", s.module_path},
                        {"predicate_name", s.predicate},
                        {"synonym", s.synonym ? Json(*s.synonym) : Json()}}));
  }
  return Json(std::move(list));
}

}  // namespace velorin::parser
