// Table aliases and internal variable names.
#include "velorin/compiler/rules/names_allocator.h"

#include <charconv>
#include <utility>

namespace velorin::compiler {

namespace {
constexpr size_t kMaxHintBytes = 100;

bool starts_with_digit(std::string_view text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }
}  // namespace

NamesAllocator NamesAllocator::with_custom_udfs(std::set<std::string, std::less<>> udfs) {
  NamesAllocator allocator;
  allocator.custom_udfs_ = std::move(udfs);
  return allocator;
}

std::string NamesAllocator::alloc_table(std::optional<std::string_view> hint) {
  if (draw_log_ != nullptr) draw_log_->emplace_back(hint);
  const bool generic = !hint || hint->size() >= kMaxHintBytes || hint->empty();
  if (!generic && !given_out_.contains(*hint) && !starts_with_digit(*hint)) {
    given_out_.emplace(*hint);
    if (record_ != nullptr) record_->tables.emplace_back(std::string(*hint), std::string(*hint));
    return std::string(*hint);
  }
  std::string alias;
  do {
    alias = "t_" + std::to_string(table_counter_++);
    if (!generic) {
      alias += '_';
      alias += *hint;
    }
  } while (given_out_.contains(alias));
  given_out_.insert(alias);
  if (record_ != nullptr)
    record_->tables.emplace_back(hint ? std::optional<std::string>(std::string(*hint)) : std::nullopt, alias);
  return alias;
}

std::string NamesAllocator::alloc_variable() {
  for (;;) {
    char text[24] = {'x', '_'};
    const auto written = std::to_chars(text + 2, text + sizeof text, scope_.variable_counter++);
    std::string name(text, written.ptr);
    if (!scope_.reserved.contains(name)) {
      if (record_ != nullptr) record_->variables.push_back(name);
      return name;
    }
  }
}

VariableScope NamesAllocator::replace_scope(VariableScope fresh) {
  VariableScope saved = std::move(scope_);
  scope_ = std::move(fresh);
  return saved;
}

}  // namespace velorin::compiler
