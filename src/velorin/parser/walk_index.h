// The parser splits and strips the same text again at every nesting level and
// for every trial. One walk of a statement is recorded up front instead: the
// depth of every character and, per depth, the characters reported there. A
// sub-span that starts outside strings and comments then finds its top-level
// characters by binary search, so nested input is no longer re-walked once per
// level, and a trial whose separator does not occur is rejected at once.
//
// The functions in `fast` return exactly what their namesakes in traverse.h
// return (same pieces, same errors); without an index covering the span, or
// for a span the index cannot vouch for, they simply call those namesakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velorin/parser/traverse.h"

namespace velorin::parser {

class WalkIndex {
 public:
  WalkIndex() = default;
  WalkIndex(const WalkIndex&) = delete;
  WalkIndex& operator=(const WalkIndex&) = delete;

  // Walks `root` once. When the walk nests deeper than `max_depth`, recording
  // stops there: too_deep_at() gives the offending character, and the index
  // answers for nothing.
  void build(const SpanString& root, size_t max_depth);
  // Drops the text and, after a large text, the memory.
  void release();

  bool usable() const { return !too_deep_at_; }
  const std::optional<size_t>& too_deep_at() const { return too_deep_at_; }
  // Changes on every build, so that facts cached for an earlier text never
  // match a later one.
  uint64_t generation() const { return generation_; }

  bool covers(const SpanString& span) const {
    return usable() && span.text() == text_ && span.start() >= start_ && span.end() <= end_;
  }
  // The depth at which a covered span starts, when the span starts outside
  // strings and comments. Its own walk is then the recorded walk shifted by
  // that depth, except that a bracket closing one opened before the span is
  // an unmatched bracket there (status 1) and lowers the shift by one.
  std::optional<uint32_t> base(const SpanString& span) const;

  // Top-level offsets of a span with the given base, relative to the root.
  std::pair<const uint32_t*, const uint32_t*> at_depth(uint32_t depth, size_t from, size_t to) const;
  // The first character in [from, to) that the walk reports as an unmatched
  // bracket or a line break inside a double-quoted string.
  std::optional<size_t> first_fault(size_t from, size_t to) const;
  // The first character in [from, to) that the span's own walk, starting at
  // depth `base`, reports with a status other than 0.
  std::optional<size_t> first_fault_from(uint32_t base, size_t from, size_t to) const;
  // The last reported character in [from, to).
  std::optional<size_t> last_reported(size_t from, size_t to) const;
  // The depth after the step of a reported character without fault.
  int32_t depth_at(size_t offset) const { return depth_[offset]; }
  // The deepest depth the walk reached.
  uint32_t max_depth() const { return max_depth_; }

  size_t start() const { return start_; }

 private:
  void start_build(const SpanString& root);
  // The per-depth tables, from depth_ and the counts in level_start_.
  void sort_levels();

  static constexpr int32_t kSilent = -1;  // comment text, never reported
  static constexpr int32_t kFault = -2;   // status 1 or 2

  std::shared_ptr<const std::string> text_;
  size_t start_ = 0, end_ = 0;
  uint64_t generation_ = 0;
  uint32_t max_depth_ = 0;
  std::optional<size_t> too_deep_at_;
  std::vector<int32_t> depth_;         // per character: depth after its step
  std::vector<uint8_t> top_;           // per character: top of the stack after its step
  std::vector<uint32_t> level_start_;  // per depth: where its offsets begin in levels_
  std::vector<uint32_t> levels_;       // offsets reported with status 0, by depth, then by offset
  std::vector<uint32_t> rank_;         // per reported character: its place in levels_
  std::vector<uint32_t> faults_;
  std::vector<uint32_t> cursor_;  // scratch for the counting sort in build()
};

// Indexes the outermost span of one parse for as long as the scope lives and
// checks that it nests no deeper than `max_depth` ("Expression is nested too
// deeply." otherwise). A span that an active index already covers is only
// checked. Scopes nest like the calls that open them.
class IndexScope {
 public:
  IndexScope(const SpanString& root, size_t max_depth);
  ~IndexScope();
  IndexScope(const IndexScope&) = delete;
  IndexScope& operator=(const IndexScope&) = delete;

 private:
  bool pushed_ = false;
};

// Indexes one statement for the rule parser and everything it calls; unlike
// IndexScope it never fails: a statement nested beyond `max_depth` is left
// unindexed, and the parsers' own scopes then report the depth.
class StatementIndexScope {
 public:
  StatementIndexScope(const SpanString& statement, size_t max_depth);
  ~StatementIndexScope();
  StatementIndexScope(const StatementIndexScope&) = delete;
  StatementIndexScope& operator=(const StatementIndexScope&) = delete;

 private:
  bool pushed_ = false;
};

// The smallest outermost span that gets an index (adjustable for tests).
size_t& walk_index_threshold();

namespace fast {

std::vector<SpanString> split_raw(const SpanString& span, std::string_view separator);
// The number of pieces split_raw gives, with the same errors, without
// building them.
size_t piece_count(const SpanString& span, std::string_view separator);
// The pieces split_raw gives when there are at least two, with the same
// errors; otherwise an empty vector, and nothing is allocated. A trial that
// needs a cut then splits once instead of counting first.
std::vector<SpanString> split_raw_if_cut(const SpanString& span, std::string_view separator);
std::vector<SpanString> split(const SpanString& span, std::string_view separator);
std::pair<SpanString, SpanString> split_in_two(const SpanString& span, std::string_view separator);
std::pair<SpanString, std::optional<SpanString>> split_in_one_or_two(const SpanString& span,
                                                                     std::string_view separator);
std::vector<SpanString> split_on_whitespace(const SpanString& span);
SpanString strip(const SpanString& span);
bool is_whole(const SpanString& span);
// Offset of the bracket that closes the one at `open` (reported at depth 1
// of the span's walk), or nullopt when the walk ends or fails first.
std::optional<size_t> closing_bracket(const SpanString& span, size_t open);

}  // namespace fast
}  // namespace velorin::parser
