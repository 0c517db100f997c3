// The walker state machine and the split/strip operations built on it.
#include "velorin/parser/traverse.h"

#include <cstdint>

namespace velorin {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::vector<SpanString> split_raw(const SpanString& span, std::string_view separator) {
  if (separator.empty()) return {span};
  bool word = true;
  for (char c : separator) word = word && is_alnum(c);
  const bool bar = separator == "|";
  const std::string_view text = span.view();
  std::vector<SpanString> pieces;
  size_t piece_start = 0;
  walker::walk(text, [&](const TraverseStep& s) {
    if (s.status != TraverseStep::kOk)
      throw ParsingException("Parenthesis matches nothing.", span.sub(s.index, s.index + 1));
    const size_t i = s.index;
    // The characters of a separator just cut at are passed over.
    if (s.depth != 0 || text[i] != separator[0] || i < piece_start) return true;
    if (text.compare(i, separator.size(), separator) != 0) return true;
    if (bar && ((i + 1 < text.size() && text[i + 1] == '|') || (i > 0 && text[i - 1] == '|'))) return true;
    if (word) {
      size_t after = i + separator.size();
      if ((i > 0 && is_alnum(text[i - 1])) || (after < text.size() && is_alnum(text[after]))) return true;
    }
    pieces.push_back(span.sub(piece_start, i));
    piece_start = i + separator.size();
    return true;
  });
  pieces.push_back(span.sub(piece_start, text.size()));
  return pieces;
}

std::vector<SpanString> split(const SpanString& span, std::string_view separator) {
  std::vector<SpanString> pieces = split_raw(span, separator);
  for (auto& p : pieces) p = strip(p);
  return pieces;
}

std::pair<SpanString, SpanString> split_in_two(const SpanString& span, std::string_view separator) {
  std::vector<SpanString> pieces = split(span, separator);
  if (pieces.size() != 2)
    throw ParsingException("I expected string to be split by " + std::string(separator) + " in two.", span);
  return {pieces[0], pieces[1]};
}

std::pair<SpanString, std::optional<SpanString>> split_in_one_or_two(const SpanString& span,
                                                                     std::string_view separator) {
  std::vector<SpanString> pieces = split(span, separator);
  if (pieces.size() == 1) return {pieces[0], std::nullopt};
  if (pieces.size() == 2) return {pieces[0], pieces[1]};
  throw ParsingException("String should have been split by " + std::string(separator) + " in 1 or 2 pieces.", span);
}

std::vector<SpanString> split_on_whitespace(const SpanString& span) {
  std::vector<SpanString> result;
  for (const SpanString& a : split(span, " "))
    for (const SpanString& b : split(a, "\n"))
      for (const SpanString& c : split(b, "\t"))
        if (!c.empty()) result.push_back(c);
  return result;
}

SpanString strip_spaces(const SpanString& span) {
  std::string_view v = span.view();
  size_t b = 0, e = v.size();
  while (b < e && is_space(v[b])) ++b;
  while (e > b && is_space(v[e - 1])) --e;
  return span.sub(b, e);
}

namespace {
// The walk of a text ends with its last reported character at depth 0 and
// status 0. An empty walk (nothing reported) does not count.
bool last_step_whole(std::string_view text, bool empty_counts) {
  bool any = false;
  TraverseStep last;
  walker::walk(text, [&](const TraverseStep& s) {
    any = true;
    last = s;
    return true;
  });
  if (!any) return empty_counts;
  return last.depth == 0 && last.status == TraverseStep::kOk;
}

// One walk of a balanced, error-free text gives the closing position of every
// opening parenthesis. Returns false for any other text.
bool match_parentheses(std::string_view text, std::vector<size_t>& match) {
  match.assign(text.size(), SIZE_MAX);
  std::vector<size_t> open;
  size_t prev_depth = 0;
  bool faultless = true;
  const size_t end_depth = walker::walk(text, [&](const TraverseStep& s) {
    if (s.status != TraverseStep::kOk) return faultless = false;
    const char c = text[s.index];
    if (c == '(' && s.depth == prev_depth + 1) {
      open.push_back(s.index);
    } else if (c == ')' && s.depth + 1 == prev_depth && !open.empty()) {
      match[open.back()] = s.index;
      open.pop_back();
    }
    prev_depth = s.depth;
    return true;
  });
  return faultless && end_depth == 0;
}
}  // namespace

SpanString strip(const SpanString& span) {
  SpanString s = strip_spaces(span);
  std::string_view v = s.view();
  if (v.size() < 2 || v.front() != '(' || v.back() != ')') return s;
  // In a balanced text without walker errors, the inside of an enclosing pair
  // walks whole exactly when the pair matches, so every layer is decided by
  // one walk instead of one walk per layer.
  std::vector<size_t> match;
  if (match_parentheses(v, match)) {
    size_t b = 0, e = v.size();
    while (e - b > 2 && v[b] == '(' && v[e - 1] == ')' && match[b] == e - 1) {
      ++b;
      --e;
      while (b < e && is_space(v[b])) ++b;
      while (e > b && is_space(v[e - 1])) --e;
    }
    return s.sub(b, e);
  }
  for (;;) {
    v = s.view();
    if (v.size() >= 2 && v.front() == '(' && v.back() == ')' &&
        last_step_whole(v.substr(1, v.size() - 2), /*empty_counts=*/false)) {
      s = strip_spaces(s.sub(1, v.size() - 1));
      continue;
    }
    return s;
  }
}

bool is_whole(const SpanString& span) {
  if (span.empty()) return true;
  return last_step_whole(span.view(), /*empty_counts=*/false);
}

std::string remove_comments(const SpanString& span) {
  const std::string_view text = span.view();
  std::string out;
  out.reserve(text.size());
  // Reported characters come in runs between comments: each run is copied
  // whole when the next one starts.
  size_t run_start = 0, run_end = 0;
  walker::walk(text, [&](const TraverseStep& s) {
    if (s.status == TraverseStep::kUnmatched)
      throw ParsingException("Parenthesis matches nothing.", span.sub(s.index, s.index + 1));
    if (s.status == TraverseStep::kEolInString)
      throw ParsingException("End of line in string.", span.sub(s.index, s.index));
    if (s.index != run_end) {
      out.append(text, run_start, run_end - run_start);
      run_start = s.index;
    }
    run_end = s.index + 1;
    return true;
  });
  out.append(text, run_start, run_end - run_start);
  return out;
}

namespace {
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::string ParsingException::show_message() const {
  constexpr size_t kContext = 300;
  const std::string& whole = location.whole();
  size_t before_start = location.start() > kContext ? location.start() - kContext : 0;
  // Never cut a UTF-8 character in half.
  while (before_start < location.start() && is_continuation(static_cast<unsigned char>(whole[before_start])))
    ++before_start;
  size_t after_end = std::min(whole.size(), location.end() + kContext);
  while (after_end > location.end() && after_end < whole.size() &&
         is_continuation(static_cast<unsigned char>(whole[after_end])))
    --after_end;
  std::string out = "Parsing:\n";
  out.append(whole, before_start, location.start() - before_start);
  if (location.empty())
    out += "<EMPTY>";
  else
    out.append(location.view());
  out.append(whole, location.end(), after_end - location.end());
  out += "\n\n[ Error ] ";
  out += message;
  out += "\n";
  return out;
}

}  // namespace velorin
