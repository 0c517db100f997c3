// The recorded walk of a large text and the splitting and stripping
// operations that use it.
#include "velorin/parser/walk_index.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace velorin::parser {

namespace {

constexpr const char* kTooDeep = "Expression is nested too deeply.";
// After a text this large, an index gives its memory back when released.
constexpr size_t kKeptCapacity = size_t{1} << 16;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// What every split of one vouched span needs: its base, its first fault, its
// top-level characters and the set of bytes among them. The trials of the
// expression and proposition parsers split the same span by one separator
// after another, so the facts of the last few spans are kept.
struct SpanFacts {
  uint64_t generation = 0;  // 0: empty slot
  size_t start = 0, end = 0;
  std::optional<size_t> fault;  // relative to the root
  const uint32_t* lo = nullptr;
  const uint32_t* hi = nullptr;
  uint64_t bytes[2] = {0, 0};  // ASCII bytes at top level; non-ASCII ones count as all present

  bool may_hold(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return u >= 128 || ((bytes[u >> 6] >> (u & 63)) & 1) != 0;
  }
};

// The indexes of the scopes open on this thread, innermost last. Released
// indexes stay in the pool so that the next statement reuses their memory.
struct IndexStack {
  std::vector<std::unique_ptr<WalkIndex>> pool;
  size_t open = 0;
  uint64_t generations = 0;
  static constexpr size_t kFactSlots = 8;
  SpanFacts facts[kFactSlots];
  size_t next_fact = 0;
  size_t last_fact = 0;  // the slot answered last: trials ask about one span in a row

  WalkIndex* innermost() const { return open == 0 ? nullptr : pool[open - 1].get(); }
  WalkIndex& push() {
    if (pool.size() == open) pool.push_back(std::make_unique<WalkIndex>());
    return *pool[open++];
  }
  void pop() { pool[--open]->release(); }
};

// The stack itself owns memory and needs a guarded thread_local; the plain
// pointer to it keeps the frequent look-ups to one thread-local access.
[[gnu::noinline]] IndexStack& owned_stack() {
  thread_local IndexStack stack;
  return stack;
}
thread_local IndexStack* current_stack = nullptr;

IndexStack& indexes() {
  IndexStack* stack = current_stack;
  if (stack == nullptr) stack = current_stack = &owned_stack();
  return *stack;
}

// The base of a span when the active index can answer for it.
std::optional<uint32_t> indexed_base(const SpanString& span, const WalkIndex*& index) {
  index = indexes().innermost();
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
  std::optional<TraverseStep> last;
  walker::walk(span.view(), [&](const TraverseStep& s) {
    last = s;
    return true;
  });
  return last && last->depth == 0 && last->status == TraverseStep::kOk;
}

}  // namespace

void WalkIndex::start_build(const SpanString& root) {
  text_ = root.text();
  start_ = root.start();
  end_ = root.end();
  generation_ = ++indexes().generations;
  max_depth_ = 0;
  too_deep_at_.reset();
  faults_.clear();
}

void WalkIndex::build(const SpanString& root, size_t max_depth) {
  start_build(root);
  const size_t n = root.size();
  depth_.assign(n, kSilent);
  top_.assign(n, 0);
  // level_start_ first counts the characters per depth (shifted by one).
  level_start_.assign(2, 0);
  bool too_deep = false;
  // Plain pointers: the byte stores into top_ could otherwise alias the
  // vectors' own pointers and force them to be reloaded for every character.
  int32_t* const depth = depth_.data();
  uint8_t* const top = top_.data();
  uint32_t* counts = level_start_.data();
  size_t count_slots = level_start_.size();
  walker::walk(root.view(), [&](const TraverseStep& s) {
    if (s.status != TraverseStep::kOk) {
      depth[s.index] = kFault;
      faults_.push_back(static_cast<uint32_t>(s.index));
      return true;
    }
    if (s.depth > max_depth) {
      too_deep_at_ = s.index;
      return !(too_deep = true);
    }
    depth[s.index] = static_cast<int32_t>(s.depth);
    top[s.index] = s.top;
    if (count_slots <= s.depth + 1) {
      level_start_.resize(s.depth + 2, 0);
      counts = level_start_.data();
      count_slots = level_start_.size();
    }
    ++counts[s.depth + 1];
    return true;
  });
  if (too_deep) return;
  sort_levels();
}

void WalkIndex::sort_levels() {
  const size_t n = depth_.size();
  const int32_t* const depth = depth_.data();
  max_depth_ = static_cast<uint32_t>(level_start_.size() - 2);
  for (size_t d = 1; d < level_start_.size(); ++d) level_start_[d] += level_start_[d - 1];
  levels_.resize(level_start_.back());
  rank_.resize(n);
  // Counting sort by depth; offsets come in ascending order within a depth.
  cursor_.assign(level_start_.begin(), level_start_.end() - 1);
  uint32_t* const cursor = cursor_.data();
  uint32_t* const levels = levels_.data();
  uint32_t* const rank = rank_.data();
  for (size_t i = 0; i < n; ++i)
    if (depth[i] >= 0) {
      const uint32_t at = cursor[static_cast<size_t>(depth[i])]++;
      levels[at] = static_cast<uint32_t>(i);
      rank[i] = at;
    }
}

void WalkIndex::release() {
  text_.reset();
  if (depth_.capacity() > kKeptCapacity) {
    depth_ = {};
    top_ = {};
    levels_ = {};
    rank_ = {};
    faults_ = {};
  }
}

std::optional<uint32_t> WalkIndex::base(const SpanString& span) const {
  const std::string& text = *text_;
  const size_t from = span.start() - start_;
  // The walker looks up to two characters ahead (for «"""», «/*» and «*/»);
  // when the span ends with a character that starts or ends one of those and
  // the text goes on with another, the span's own walk could differ there.
  if (span.end() < end_ && !span.empty()) {
    auto looks_ahead = [](char c) { return c == '"' || c == '/' || c == '*'; };
    if (looks_ahead(text[span.end()]) && looks_ahead(text[span.end() - 1])) return std::nullopt;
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
  return base;
}

std::pair<const uint32_t*, const uint32_t*> WalkIndex::at_depth(uint32_t depth, size_t from, size_t to) const {
  if (depth + 1 >= level_start_.size()) return {nullptr, nullptr};
  const uint32_t* first = levels_.data() + level_start_[depth];
  const uint32_t* last = levels_.data() + level_start_[depth + 1];
  // A span usually starts and ends with characters at its own depth: their
  // places in the level are then known without searching.
  const auto d = static_cast<int32_t>(depth);
  const uint32_t* lo = from < depth_.size() && depth_[from] == d
                           ? levels_.data() + rank_[from]
                           : std::lower_bound(first, last, static_cast<uint32_t>(from));
  if (to <= from) return {lo, lo};
  const uint32_t* hi = to - 1 < depth_.size() && depth_[to - 1] == d
                           ? levels_.data() + rank_[to - 1] + 1
                           : std::lower_bound(lo, last, static_cast<uint32_t>(to));
  return {lo, hi};
}

std::optional<size_t> WalkIndex::first_fault(size_t from, size_t to) const {
  if (faults_.empty()) return std::nullopt;
  auto it = std::lower_bound(faults_.begin(), faults_.end(), static_cast<uint32_t>(from));
  if (it != faults_.end() && *it < to) return *it;
  return std::nullopt;
}

std::optional<size_t> WalkIndex::first_fault_from(uint32_t base, size_t from, size_t to) const {
  std::optional<size_t> fault = first_fault(from, to);
  if (base > 0 && base < level_start_.size()) {
    // The first character at the depth below the span's, if within it.
    const uint32_t* last = levels_.data() + level_start_[base];
    const uint32_t* lo = std::lower_bound(levels_.data() + level_start_[base - 1], last, static_cast<uint32_t>(from));
    if (lo != last && *lo < to && (!fault || *lo < *fault)) fault = *lo;
  }
  return fault;
}

std::optional<size_t> WalkIndex::last_reported(size_t from, size_t to) const {
  for (size_t p = to; p > from; --p)
    if (depth_[p - 1] != kSilent) return p - 1;
  return std::nullopt;
}

size_t& walk_index_threshold() {
  // Every statement is indexed: even a short one is split and stripped many
  // times over, and the index memory is reused from one statement to the next.
  thread_local size_t threshold = 0;
  return threshold;
}

IndexScope::IndexScope(const SpanString& root, size_t max_depth) {
  // The span's own walk never nests deeper than the recorded walk (see
  // WalkIndex::base), so an index that covers it and stayed within the bound
  // answers the depth check too.
  const WalkIndex* active = indexes().innermost();
  if (active != nullptr && active->covers(root) && active->max_depth() <= max_depth) return;
  if (root.size() >= walk_index_threshold() && root.size() < std::numeric_limits<uint32_t>::max()) {
    WalkIndex& index = indexes().push();
    try {
      index.build(root, max_depth);
    } catch (...) {
      indexes().pop();
      throw;
    }
    if (const std::optional<size_t> at = index.too_deep_at()) {
      const size_t offset = *at;
      indexes().pop();
      throw ParsingException(kTooDeep, root.sub(offset, offset + 1));
    }
    pushed_ = true;
    return;
  }
  walker::walk(root.view(), [&](const TraverseStep& s) {
    if (s.depth > max_depth) throw ParsingException(kTooDeep, root.sub(s.index, s.index + 1));
    return true;
  });
}

IndexScope::~IndexScope() {
  if (pushed_) indexes().pop();
}

namespace {

// Pushes an index of the statement made by `build`, unless an enclosing index
// already covers it or it is too short to pay (or too long to index); true
// when one was pushed.
template <typename Build>
bool push_statement_index(const SpanString& statement, Build&& build) {
  const WalkIndex* active = indexes().innermost();
  if (active != nullptr && active->covers(statement)) return false;
  if (statement.size() < walk_index_threshold() || statement.size() >= std::numeric_limits<uint32_t>::max())
    return false;
  WalkIndex& index = indexes().push();
  try {
    build(index);
  } catch (...) {
    indexes().pop();
    throw;
  }
  if (!index.usable()) {
    indexes().pop();
    return false;
  }
  return true;
}

}  // namespace

StatementIndexScope::StatementIndexScope(const SpanString& statement, size_t max_depth)
    : pushed_(push_statement_index(statement, [&](WalkIndex& index) { index.build(statement, max_depth); })) {}

StatementIndexScope::~StatementIndexScope() {
  if (pushed_) indexes().pop();
}

namespace {

// The facts of a span, or nullptr when no index can answer for it.
const SpanFacts* facts_of(const SpanString& span, const WalkIndex*& index) {
  IndexStack& stack = indexes();
  index = stack.innermost();
  if (index == nullptr || !index->covers(span)) return nullptr;
  const uint64_t generation = index->generation();
  auto same = [&](const SpanFacts& f) {
    return f.start == span.start() && f.end == span.end() && f.generation == generation;
  };
  if (same(stack.facts[stack.last_fact])) return &stack.facts[stack.last_fact];
  for (size_t slot = 0; slot < IndexStack::kFactSlots; ++slot)
    if (same(stack.facts[slot])) {
      stack.last_fact = slot;
      return &stack.facts[slot];
    }
  std::optional<uint32_t> base = index->base(span);
  if (!base) return nullptr;
  stack.last_fact = stack.next_fact;
  SpanFacts& f = stack.facts[stack.next_fact];
  stack.next_fact = (stack.next_fact + 1) % IndexStack::kFactSlots;
  const size_t from = span.start() - index->start(), to = span.end() - index->start();
  f.generation = generation;
  f.start = span.start();
  f.end = span.end();
  f.fault = index->first_fault_from(*base, from, to);
  std::tie(f.lo, f.hi) = index->at_depth(*base, from, to);
  f.bytes[0] = f.bytes[1] = 0;
  if (!f.fault) {
    const std::string& text = span.whole();
    const size_t shift = index->start();
    for (const uint32_t* p = f.lo; p != f.hi; ++p) {
      const auto u = static_cast<unsigned char>(text[shift + *p]);
      if (u >= 128) continue;
      f.bytes[u >> 6] |= uint64_t{1} << (u & 63);
    }
  }
  return &f;
}

// Calls `cut(i)` for every offset (within the span) where split_raw cuts,
// in order; throws as split_raw does. False when no index answers for the
// span (nothing was called).
template <typename Cut>
bool indexed_cuts(const SpanString& span, std::string_view separator, Cut&& cut) {
  const WalkIndex* index = nullptr;
  const SpanFacts* f = facts_of(span, index);
  if (f == nullptr) return false;
  const size_t from = span.start() - index->start(), n = span.size();
  if (f->fault) throw ParsingException("Parenthesis matches nothing.", span.sub(*f->fault - from, *f->fault - from + 1));
  // Outside strings and comments, a character the walker gives no meaning
  // leaves its state alone: the character after it is reported at the same
  // depth. So each separator character up to the first meaningful one lies at
  // the top level wherever the separator does, and must be among its bytes.
  for (char c : separator) {
    if (walker::kSpecialOutside[static_cast<unsigned char>(c)]) break;
    if (!f->may_hold(c)) return true;
  }
  if (!f->may_hold(separator[0])) return true;
  bool word = true;
  for (char c : separator) word = word && is_alnum(c);
  const std::string_view text = span.view();
  const bool bar = separator == "|";
  size_t piece_start = 0;
  for (const uint32_t* p = f->lo; p != f->hi; ++p) {
    const size_t i = *p - from;
    if (text[i] != separator[0] || i < piece_start || text.compare(i, separator.size(), separator) != 0) continue;
    if (bar && ((i + 1 < n && text[i + 1] == '|') || (i > 0 && text[i - 1] == '|'))) continue;
    if (word) {
      const size_t after = i + separator.size();
      if ((i > 0 && is_alnum(text[i - 1])) || (after < n && is_alnum(text[after]))) continue;
    }
    cut(i);
    piece_start = i + separator.size();
  }
  return true;
}

}  // namespace

namespace fast {

namespace {

// The cut offsets of an indexed split, gathered first so that the pieces are
// allocated once.
class Cuts {
 public:
  void add(size_t i) {
    if (count_ < kLocal) {
      local_[count_] = i;
    } else {
      more_.push_back(i);
    }
    ++count_;
  }
  size_t count() const { return count_; }
  size_t operator[](size_t k) const { return k < kLocal ? local_[k] : more_[k - kLocal]; }

 private:
  static constexpr size_t kLocal = 16;
  size_t local_[kLocal];
  size_t count_ = 0;
  std::vector<size_t> more_;
};

// The pieces between the cuts (at least one: the whole span without cuts).
std::vector<SpanString> pieces_at(const SpanString& span, const Cuts& cuts, size_t separator_size) {
  std::vector<SpanString> pieces;
  pieces.reserve(cuts.count() + 1);
  size_t piece_start = 0;
  for (size_t k = 0; k < cuts.count(); ++k) {
    pieces.push_back(span.sub(piece_start, cuts[k]));
    piece_start = cuts[k] + separator_size;
  }
  pieces.push_back(span.sub(piece_start, span.size()));
  return pieces;
}

}  // namespace

std::vector<SpanString> split_raw(const SpanString& span, std::string_view separator) {
  if (separator.empty()) return velorin::split_raw(span, separator);
  Cuts cuts;
  if (!indexed_cuts(span, separator, [&](size_t i) { cuts.add(i); })) return velorin::split_raw(span, separator);
  return pieces_at(span, cuts, separator.size());
}

std::vector<SpanString> split_raw_if_cut(const SpanString& span, std::string_view separator) {
  if (separator.empty()) return {};
  Cuts cuts;
  if (!indexed_cuts(span, separator, [&](size_t i) { cuts.add(i); })) {
    std::vector<SpanString> pieces = velorin::split_raw(span, separator);
    if (pieces.size() < 2) pieces.clear();
    return pieces;
  }
  if (cuts.count() == 0) return {};
  return pieces_at(span, cuts, separator.size());
}

size_t piece_count(const SpanString& span, std::string_view separator) {
  if (separator.empty()) return 1;
  size_t count = 1;
  if (!indexed_cuts(span, separator, [&](size_t) { ++count; })) return velorin::split_raw(span, separator).size();
  return count;
}

std::vector<SpanString> split(const SpanString& span, std::string_view separator) {
  std::vector<SpanString> pieces = fast::split_raw(span, separator);
  for (SpanString& piece : pieces) piece = fast::strip(piece);
  return pieces;
}

namespace {

// The cuts of a split into at most two pieces: the number of cuts (stopping
// at two) and the first one. False when no index answers for the span.
bool first_cuts(const SpanString& span, std::string_view separator, size_t& cuts, size_t& first) {
  cuts = 0;
  return !separator.empty() && indexed_cuts(span, separator, [&](size_t i) {
    if (cuts++ == 0) first = i;
  });
}

}  // namespace

std::pair<SpanString, SpanString> split_in_two(const SpanString& span, std::string_view separator) {
  size_t cuts = 0, first = 0;
  if (first_cuts(span, separator, cuts, first) && cuts == 1)
    return {fast::strip(span.sub(0, first)), fast::strip(span.sub_from(first + separator.size()))};
  std::vector<SpanString> pieces = fast::split(span, separator);
  if (pieces.size() != 2)
    throw ParsingException("I expected string to be split by " + std::string(separator) + " in two.", span);
  return {std::move(pieces[0]), std::move(pieces[1])};
}

std::pair<SpanString, std::optional<SpanString>> split_in_one_or_two(const SpanString& span,
                                                                     std::string_view separator) {
  size_t cuts = 0, first = 0;
  if (first_cuts(span, separator, cuts, first)) {
    if (cuts == 0) return {fast::strip(span), std::nullopt};
    if (cuts == 1) return {fast::strip(span.sub(0, first)), fast::strip(span.sub_from(first + separator.size()))};
  }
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
