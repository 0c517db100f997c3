// The recorded walk of a large text and the splitting and stripping
// operations that use it.
#include "velorin/parser/walk_index.h"

#include <algorithm>
#include <limits>

namespace velorin::parser {

namespace {

thread_local std::unique_ptr<WalkIndex> active_index;

constexpr const char* kTooDeep = "Expression is nested too deeply.";

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The base of a span when the active index can answer for it.
std::optional<uint32_t> indexed_base(const SpanString& span, const WalkIndex*& index) {
  index = active_index.get();
  if (index == nullptr || !index->covers(span)) return std::nullopt;
  return index->base(span);
}

// The walk of a non-empty text ends with its last reported character at depth
// 0 and status 0.
bool whole_nonempty(const SpanString& span) {
  const WalkIndex* index = nullptr;
  std::optional<uint32_t> base = indexed_base(span, index);
  const size_t from = base ? span.start() - index->start() : 0, to = from + span.size();
  if (base && !index->first_fault(from, to)) {
    std::optional<size_t> last = index->last_reported(from, to);
    if (!last) return false;
    const auto depth = static_cast<uint32_t>(index->depth_at(*last));
    auto none_at = [&](uint32_t d) {
      auto [lo, hi] = index->at_depth(d, from, *last);
      return lo == hi;
    };
    // The span's own walk ends at depth 0 when the last character sits on the
    // lowest level the walk has reached, and did not itself reach a new one
    // (closing a bracket opened before the span is an unmatched bracket).
    if (depth > *base) return false;
    if (depth == *base) return depth == 0 || none_at(depth - 1);
    return !none_at(depth) && (depth == 0 || none_at(depth - 1));
  }
  Traverser t(span);
  std::optional<TraverseStep> last;
  for (;;) {
    TraverseStep s = t.next();
    if (s.status == TraverseStep::kEnd) break;
    last = s;
  }
  return last && last->depth == 0 && last->status == TraverseStep::kOk;
}

}  // namespace

WalkIndex::WalkIndex(const SpanString& root, size_t max_depth)
    : text_(root.text()), start_(root.start()), end_(root.end()), depth_(root.size(), kSilent), top_(root.size(), 0) {
  Traverser t(root);
  for (;;) {
    TraverseStep s = t.next();
    if (s.status == TraverseStep::kEnd) break;
    if (s.status != TraverseStep::kOk) {
      depth_[s.index] = kFault;
      faults_.push_back(static_cast<uint32_t>(s.index));
      continue;
    }
    if (s.depth > max_depth) throw ParsingException(kTooDeep, root.sub(s.index, s.index + 1));
    depth_[s.index] = static_cast<int32_t>(s.depth);
    top_[s.index] = s.top;
    if (levels_.size() <= s.depth) levels_.resize(s.depth + 1);
    levels_[s.depth].push_back(static_cast<uint32_t>(s.index));
  }
}

std::optional<uint32_t> WalkIndex::base(const SpanString& span) const {
  const std::string& text = *text_;
  const size_t from = span.start() - start_, to = span.end() - start_;
  // The walker looks up to two characters ahead (for «"""», «/*» and «*/»);
  // past the end of the span it would see something the recorded walk saw.
  if (span.end() < end_) {
    const char next = text[span.end()];
    if (next == '"' || next == '/' || next == '*') return std::nullopt;
  }
  uint32_t base = 0;
  if (from > 0) {
    const size_t p = from - 1;
    const uint8_t top = top_[p];
    // Outside strings and comments: the previous character was reported with
    // a bracket (or nothing) on top. A double quote is excluded because the
    // first quote of a closing «"""» reports the depth outside the string
    // while two markers are still on the stack.
    if (depth_[p] < 0 || text[start_ + p] == '"' || !(top == 0 || top == '(' || top == '[' || top == '{'))
      return std::nullopt;
    base = static_cast<uint32_t>(depth_[p]);
  }
  (void)to;
  return base;
}

std::pair<const uint32_t*, const uint32_t*> WalkIndex::at_depth(uint32_t depth, size_t from, size_t to) const {
  if (depth >= levels_.size() || levels_[depth].empty()) return {nullptr, nullptr};
  const std::vector<uint32_t>& level = levels_[depth];
  const uint32_t* lo = std::lower_bound(level.data(), level.data() + level.size(), static_cast<uint32_t>(from));
  const uint32_t* hi = std::lower_bound(lo, level.data() + level.size(), static_cast<uint32_t>(to));
  return {lo, hi};
}

std::optional<size_t> WalkIndex::first_fault(size_t from, size_t to) const {
  auto it = std::lower_bound(faults_.begin(), faults_.end(), static_cast<uint32_t>(from));
  if (it != faults_.end() && *it < to) return *it;
  return std::nullopt;
}

std::optional<size_t> WalkIndex::last_reported(size_t from, size_t to) const {
  for (size_t p = to; p > from; --p)
    if (depth_[p - 1] != kSilent) return p - 1;
  return std::nullopt;
}

size_t& walk_index_threshold() {
  // Texts below this size are walked directly: recording costs more than it
  // saves there.
  thread_local size_t threshold = 512;
  return threshold;
}

IndexScope::IndexScope(const SpanString& root, size_t max_depth) {
  if (root.size() >= walk_index_threshold() && root.size() < std::numeric_limits<uint32_t>::max()) {
    active_index = std::make_unique<WalkIndex>(root, max_depth);
    return;
  }
  Traverser t(root);
  for (;;) {
    TraverseStep s = t.next();
    if (s.status == TraverseStep::kEnd) return;
    if (s.depth > max_depth) throw ParsingException(kTooDeep, root.sub(s.index, s.index + 1));
  }
}

IndexScope::~IndexScope() { active_index.reset(); }

namespace fast {

std::vector<SpanString> split_raw(const SpanString& span, std::string_view separator) {
  const WalkIndex* index = nullptr;
  std::optional<uint32_t> base = separator.empty() ? std::nullopt : indexed_base(span, index);
  if (!base) return velorin::split_raw(span, separator);
  const size_t from = span.start() - index->start(), n = span.size();
  // The first unmatched bracket of the span's own walk: a fault of the
  // recorded walk, or a bracket closing one opened before the span.
  std::optional<size_t> fault = index->first_fault(from, from + n);
  if (*base > 0) {
    auto [lo, hi] = index->at_depth(*base - 1, from, from + n);
    if (lo != hi && (!fault || *lo < *fault)) fault = *lo;
  }
  if (fault) throw ParsingException("Parenthesis matches nothing.", span.sub(*fault - from, *fault - from + 1));
  bool word = true;
  for (char c : separator) word = word && is_alnum(c);
  const std::string_view text = span.view();
  std::vector<SpanString> pieces;
  size_t piece_start = 0;
  auto [lo, hi] = index->at_depth(*base, from, from + n);
  for (const uint32_t* p = lo; p != hi; ++p) {
    const size_t i = *p - from;
    if (i < piece_start || text[i] != separator[0] || text.compare(i, separator.size(), separator) != 0) continue;
    if (separator == "|" && ((i + 1 < n && text[i + 1] == '|') || (i > 0 && text[i - 1] == '|'))) continue;
    if (word) {
      const size_t after = i + separator.size();
      if ((i > 0 && is_alnum(text[i - 1])) || (after < n && is_alnum(text[after]))) continue;
    }
    pieces.push_back(span.sub(piece_start, i));
    piece_start = i + separator.size();
  }
  pieces.push_back(span.sub(piece_start, n));
  return pieces;
}

std::vector<SpanString> split(const SpanString& span, std::string_view separator) {
  std::vector<SpanString> pieces = fast::split_raw(span, separator);
  for (SpanString& piece : pieces) piece = fast::strip(piece);
  return pieces;
}

std::pair<SpanString, SpanString> split_in_two(const SpanString& span, std::string_view separator) {
  std::vector<SpanString> pieces = fast::split(span, separator);
  if (pieces.size() != 2)
    throw ParsingException("I expected string to be split by " + std::string(separator) + " in two.", span);
  return {std::move(pieces[0]), std::move(pieces[1])};
}

std::pair<SpanString, std::optional<SpanString>> split_in_one_or_two(const SpanString& span,
                                                                     std::string_view separator) {
  std::vector<SpanString> pieces = fast::split(span, separator);
  if (pieces.size() == 1) return {std::move(pieces[0]), std::nullopt};
  if (pieces.size() == 2) return {std::move(pieces[0]), std::move(pieces[1])};
  throw ParsingException("String should have been split by " + std::string(separator) + " in 1 or 2 pieces.", span);
}

std::vector<SpanString> split_on_whitespace(const SpanString& span) {
  std::vector<SpanString> result;
  for (const SpanString& a : fast::split(span, " "))
    for (const SpanString& b : fast::split(a, "\n"))
      for (const SpanString& c : fast::split(b, "\t"))
        if (!c.empty()) result.push_back(c);
  return result;
}

SpanString strip(const SpanString& span) {
  SpanString s = strip_spaces(span);
  for (;;) {
    const std::string_view v = s.view();
    if (v.size() >= 2 && v.front() == '(' && v.back() == ')' && whole_nonempty(s.sub(1, v.size() - 1))) {
      s = strip_spaces(s.sub(1, v.size() - 1));
      continue;
    }
    return s;
  }
}

bool is_whole(const SpanString& span) { return span.empty() || whole_nonempty(span); }

std::optional<size_t> closing_bracket(const SpanString& span, size_t open) {
  const WalkIndex* index = nullptr;
  if (indexed_base(span, index)) {
    const size_t from = span.start() - index->start();
    const int32_t inside = index->depth_at(from + open);
    if (inside <= 0) return std::nullopt;
    auto [lo, hi] = index->at_depth(static_cast<uint32_t>(inside - 1), from + open + 1, from + span.size());
    if (lo == hi) return std::nullopt;
    if (std::optional<size_t> fault = index->first_fault(from + open + 1, *lo)) return std::nullopt;
    return *lo - from;
  }
  Traverser t(span);
  for (;;) {
    TraverseStep s = t.next();
    if (s.status != TraverseStep::kOk) return std::nullopt;
    if (s.index > open && s.depth == 0) return s.index;
  }
}

}  // namespace fast
}  // namespace velorin::parser
