// Number syntax and string literal values.
#include "velorin/parser/literals.h"

#include <cstdint>

namespace velorin::parser {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

FloatScan scan_float(std::string_view text) {
  enum State { kStart, kSign, kInt, kDotNoInt, kFrac, kExpMark, kExpSign, kExp, kWord };
  State state = kStart;
  std::string_view word;  // "infinity" or "nan" while reading a word
  size_t word_len = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool ok = true;
    switch (state) {
      case kStart:
      case kSign:
        if (is_digit(c)) {
          state = kInt;
        } else if (c == '.') {
          state = kDotNoInt;
        } else if (state == kStart && (c == '+' || c == '-')) {
          state = kSign;
        } else if (lower(c) == 'i' || lower(c) == 'n') {
          word = lower(c) == 'i' ? std::string_view("infinity") : std::string_view("nan");
          word_len = 1;
          state = kWord;
        } else {
          ok = false;
        }
        break;
      case kInt:
        if (is_digit(c)) {
        } else if (c == '.') {
          state = kFrac;
        } else if (lower(c) == 'e') {
          state = kExpMark;
        } else {
          ok = false;
        }
        break;
      case kDotNoInt:
        ok = is_digit(c);
        state = kFrac;
        break;
      case kFrac:
        if (lower(c) == 'e') {
          state = kExpMark;
        } else {
          ok = is_digit(c);
        }
        break;
      case kExpMark:
        if (c == '+' || c == '-') {
          state = kExpSign;
        } else {
          ok = is_digit(c);
          state = kExp;
        }
        break;
      case kExpSign:
      case kExp:
        ok = is_digit(c);
        state = kExp;
        break;
      case kWord:
        ok = word_len < word.size() && lower(c) == word[word_len];
        ++word_len;
        break;
    }
    if (!ok) return {i, false};
  }
  bool complete = false;
  switch (state) {
    case kInt:
    case kFrac:
    case kExp:
      complete = true;
      break;
    case kWord:
      complete = word_len == word.size() || (word == "infinity" && word_len == 3);
      break;
    default:
      break;
  }
  return {text.size(), complete};
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    if (width == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the maximal valid-looking prefix of a broken sequence by one
    // replacement character and resume at the byte that broke it.
    size_t j = i + 1;
    if (j < s.size() && static_cast<unsigned char>(s[j]) >= lo && static_cast<unsigned char>(s[j]) <= hi) {
      ++j;
      while (j - i < width && j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
    }
    if (j - i == width) {
      out.append(s.substr(i, width));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::string resolve_single_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) {  // a final backslash stays
      out.push_back('\\');
      ++i;
      continue;
    }
    const char e = s[i + 1];
    size_t digits = 0;
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        out.push_back(e);
        break;  // \" \' \\ and any other character stand for themselves
    }
    i += 2;
    if (digits == 0) continue;
    uint32_t value = 0;
    bool valid = i + digits <= s.size();
    for (size_t k = 0; valid && k < digits; ++k) {
      int h = hex_value(s[i + k]);
      if (h < 0) valid = false;
      value = value * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
    }
    if (!valid) continue;  // backslash and letter dropped; the rest stays ordinary text
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(value));
    } else if (value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
      append_utf8(out, value);
    }
  }
  return utf8_lossy(out);
}

std::optional<std::string> string_literal_value(std::string_view v) {
  const size_t n = v.size();
  if (n >= 2 && v.front() == '"' && v.back() == '"' && v.substr(1, n - 2).find('"') == std::string_view::npos)
    return std::string(v.substr(1, n - 2));
  if (n >= 2 && v.front() == '\'' && v.back() == '\'') {
    std::string_view inside = v.substr(1, n - 2);
    bool closed_early = false;
    for (size_t i = 0; i < inside.size(); ++i) {
      if (inside[i] == '\\') {
        ++i;
      } else if (inside[i] == '\'') {
        closed_early = true;
        break;
      }
    }
    if (!closed_early) return resolve_single_quoted(inside);
  }
  if (n > 5 && v.substr(0, 3) == "\"\"\"" && v.substr(n - 3) == "\"\"\"") {
    std::string_view inside = v.substr(3, n - 6);
    if (inside.find("\"\"\"") == std::string_view::npos) return std::string(inside);
  }
  return std::nullopt;
}

}  // namespace velorin::parser
