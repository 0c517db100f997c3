// Comment removal and the cut into statements in one walk. The walk of the
// text without comments matches the walk of the source (with the comments
// left out) except where a character that makes the walker look ahead, a
// double quote or a slash, sits just before a removed comment; the cut is
// then made by split_raw after all.
#include "velorin/parser/comment_free.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "velorin/parser/traverse.h"
#include "velorin/parser/walker.h"

namespace velorin::parser {

namespace {

[[noreturn, gnu::noinline, gnu::cold]] void walk_fault(std::string_view source, const TraverseStep& s) {
  const SpanString text{std::string(source)};
  if (s.status == TraverseStep::kUnmatched)
    throw ParsingException("Parenthesis matches nothing.", text.sub(s.index, s.index + 1));
  throw ParsingException("End of line in string.", text.sub(s.index, s.index));
}

}  // namespace

CommentFree without_comments(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  std::vector<size_t> cuts;   // offsets of the ";" in `out`
  std::vector<size_t> seams;  // offsets in `out` where a comment was taken out
  size_t run_start = 0, run_end = 0;
  // Where the characters of the current run land in `out`: at index + shift
  // (unsigned arithmetic; the run never starts before what `out` holds).
  size_t shift = 0;
  // A reported character that does not follow the last one: a comment was
  // walked silently in between.
  auto seam = [&](size_t index) {
    out.append(source, run_start, run_end - run_start);
    seams.push_back(out.size());
    run_start = index;
    shift = out.size() - run_start;
  };
  // Characters reported from `i` to `j`, after those reported last or after
  // a comment.
  auto reported = [&](size_t i, size_t j) {
    if (i != run_end) [[unlikely]]
      seam(i);
    run_end = j;
  };
  // The walk of walker::walk, with the common steps taken here in tight
  // loops: a run of plain characters outside strings and comments (all at
  // the run's depth), a bracket, a comment to the end of its line, and the
  // plain characters of a double-quoted string. The rest goes by step_at.
  walker::StateStack stack;
  TraverseStep s;
  const char* const data = source.data();
  const size_t n = source.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t t = stack.top();
    const auto c = static_cast<unsigned char>(data[i]);
    if (walker::kOutsideTop[t]) {
      if (!walker::kSpecialOutside[c]) {
        size_t j = i + 1;
        while (j < n && !walker::kSpecialOutside[static_cast<unsigned char>(data[j])]) ++j;
        reported(i, j);
        if (stack.empty()) {
          const char* const end = data + j;
          for (const char* p = data + i; (p = static_cast<const char*>(std::memchr(p, ';', end - p))); ++p)
            cuts.push_back(static_cast<size_t>(p - data) + shift);
        }
        i = j - 1;
        continue;
      }
      if (c == '(' || c == '[' || c == '{') {
        reported(i, i + 1);
        stack.push(c);
        continue;
      }
      if (c == ')' || c == ']' || c == '}') {
        if (t != walker::opening_of(static_cast<char>(c))) walk_fault(source, {i, 0, 0, TraverseStep::kUnmatched});
        reported(i, i + 1);
        stack.pop();
        continue;
      }
      if (c == '#') {
        // Silent up to the line break, which is reported where the comment
        // started.
        const void* line_break = std::memchr(data + i + 1, '\n', n - i - 1);
        if (line_break == nullptr) break;
        i = static_cast<size_t>(static_cast<const char*>(line_break) - data);
        reported(i, i + 1);
        continue;
      }
    } else if (t == '"') {
      size_t j = i;
      while (j < n && data[j] != '"' && data[j] != '\n') ++j;
      if (j > i) reported(i, j);
      if (j == n) break;
      // The closing quote or the line break that ends the string too soon.
      i = j;
    }
    if (!walker::step_at(source, i, stack, s)) continue;
    if (s.status != TraverseStep::kOk) [[unlikely]]
      walk_fault(source, s);
    if (s.index != run_end) [[unlikely]]
      seam(s.index);
    run_end = s.index + 1;
    if (s.depth == 0 && source[s.index] == ';') cuts.push_back(s.index + shift);
  }
  out.append(source, run_start, run_end - run_start);
  if (run_end != source.size()) seams.push_back(out.size());
  bool exact = true;
  for (size_t seam : seams)
    for (size_t back = 1; back <= 2 && back <= seam; ++back)
      if (out[seam - back] == '"' || out[seam - back] == '/') exact = false;
  CommentFree result{SpanString(std::move(out)), {}};
  if (!exact) {
    result.statements = split_raw(result.text, ";");
    return result;
  }
  result.statements.reserve(cuts.size() + 1);
  size_t piece_start = 0;
  for (size_t cut : cuts) {
    result.statements.push_back(result.text.sub(piece_start, cut));
    piece_start = cut + 1;
  }
  result.statements.push_back(result.text.sub(piece_start, result.text.size()));
  return result;
}

}  // namespace velorin::parser
