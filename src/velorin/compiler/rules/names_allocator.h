// NamesAllocator: unique table aliases for one requested predicate, and the
// numbering of internal variables ("x_" + counter) within the current rule.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velorin::compiler {

// The per-rule part of the allocator. Predicate SQL assembly installs a fresh
// scope around every rule it translates and restores the previous one after.
struct VariableScope {
  // Next number of a fresh internal variable.
  int64_t variable_counter = 0;
  // Next number of a decorated combine rule.
  int64_t decorated_combine_counter = 0;
  // Internal names the rule already mentions (outer references of a combine,
  // a decoration variable): a fresh variable never takes one of them, else it
  // would silently stand for the outer value too.
  std::set<std::string, std::less<>> reserved;
};

// What the allocator handed out while a record was attached: table aliases
// (with their hints) and internal variables in the order they were drawn,
// and the internal names that were marked as taken because a rule mentions
// them. Drawing the same again elsewhere gives the names to rename a copy by.
struct NamesRecord {
  std::vector<std::pair<std::optional<std::string>, std::string>> tables;
  std::vector<std::string> variables;
  std::vector<std::string> mentioned;
};

class NamesAllocator {
 public:
  NamesAllocator() = default;
  static NamesAllocator with_custom_udfs(std::set<std::string, std::less<>> udfs);

  // "t_" + counter for no/empty/oversized hints, "t_" + counter + "_" + hint
  // for a taken hint or one starting with a digit, otherwise the hint itself.
  // Generated aliases also skip names already given out, so two tables never
  // share an alias even when a predicate is itself named like "t_0_P".
  std::string alloc_table(std::optional<std::string_view> hint = std::nullopt);

  // "x_" + the scope's counter (which grows), skipping reserved names.
  std::string alloc_variable();
  // Marks internal names as taken for the rest of the current scope.
  void reserve_variable(std::string name) { scope_.reserved.insert(std::move(name)); }
  // An internal name a rule mentions: taken for the rest of the scope.
  void mention_internal_name(std::string_view name) {
    if (record_ != nullptr) record_->mentioned.emplace_back(name);
    if (!scope_.reserved.contains(name)) scope_.reserved.emplace(name);
  }
  // Attaches a record (or detaches with nullptr).
  void set_record(NamesRecord* record) { record_ = record; }
  // Attaches a log that gets the hint of every table alias drawn, in order
  // (or detaches with nullptr): drawing the same hints again later moves the
  // allocator on exactly as the first draws did.
  void set_draw_log(std::vector<std::optional<std::string>>* log) { draw_log_ = log; }
  std::vector<std::optional<std::string>>* draw_log() const { return draw_log_; }

  // Installs `fresh` as the current scope and returns the previous one, which
  // the caller hands back to restore_scope when the rule is done.
  VariableScope replace_scope(VariableScope fresh = {});
  void restore_scope(VariableScope saved) { scope_ = std::move(saved); }
  const VariableScope& scope() const { return scope_; }

  // The current number for a decorated combine rule; the counter grows by one.
  int64_t next_decorated_combine_number() { return scope_.decorated_combine_counter++; }
  // "x_" + next_decorated_combine_number(), drawing again while the name is a
  // key of `avoid` (the vocabulary the combine is translated with): a name
  // found there would read as a reference to the outer rule's value.
  template <typename Map>
  std::string next_decorated_combine_variable(const Map& avoid) {
    for (;;) {
      std::string name = "x_" + std::to_string(next_decorated_combine_number());
      if (avoid.find(name) == avoid.end()) return name;
    }
  }

  const std::set<std::string, std::less<>>& custom_udfs() const { return custom_udfs_; }
  bool is_alias_taken(std::string_view alias) const { return given_out_.contains(alias); }
  // How many table aliases were given out so far.
  size_t aliases_given() const { return given_out_.size(); }

 private:
  // Only asked whether it holds a name, never walked, so hashed.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_set<std::string, NameHash, std::equal_to<>> given_out_;
  int64_t table_counter_ = 0;
  std::set<std::string, std::less<>> custom_udfs_;
  VariableScope scope_;
  NamesRecord* record_ = nullptr;
  std::vector<std::optional<std::string>>* draw_log_ = nullptr;
};

}  // namespace velorin::compiler
