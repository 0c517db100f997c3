// A result text of the expression translator that grows cheaply at both ends,
// so an expression nested n levels deep is assembled without copying the
// inner text at every level.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velorin::compiler {

class SqlText {
 public:
  SqlText() = default;
  SqlText(std::string text) : buffer_(std::move(text)) {}  // NOLINT: results are made from strings everywhere

  std::string_view view() const { return std::string_view(buffer_).substr(front_); }
  size_t size() const { return buffer_.size() - front_; }

  void append(std::string_view text) { buffer_.append(text); }
  void prepend(std::string_view text) {
    if (text.size() > front_) make_room(text.size());
    front_ -= text.size();
    std::copy(text.begin(), text.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(front_));
  }

  std::string release() && {
    buffer_.erase(0, front_);
    front_ = 0;
    return std::move(buffer_);
  }

 private:
  // Room in front grows with the text, so repeated prepending costs amortised
  // linear time, like appending.
  void make_room(size_t needed) {
    const size_t room = needed + std::max<size_t>(size(), 16);
    std::string grown;
    grown.reserve(room + 2 * size());
    grown.append(room, ' ');
    grown.append(view());
    buffer_ = std::move(grown);
    front_ = room;
  }

  std::string buffer_;
  size_t front_ = 0;  // the text starts here; bytes before it are free room
};

// One piece of a text being assembled: a fixed text, or one of the results.
struct TextPiece {
  std::string_view fixed;
  SqlText* result = nullptr;
};

// The pieces concatenated. The largest result that occurs once becomes the
// buffer of the whole and the rest is written around it, so every byte is
// copied only when it sits in a smaller part: assembling nested texts costs
// O(n log n) instead of O(n²).
inline SqlText splice(std::span<const TextPiece> pieces) {
  auto text_of = [](const TextPiece& piece) { return piece.result != nullptr ? piece.result->view() : piece.fixed; };
  // A result that occurs twice (a template may repeat a placeholder) cannot
  // give its buffer away.
  std::vector<const SqlText*> used;
  for (const TextPiece& piece : pieces) {
    if (piece.result != nullptr) used.push_back(piece.result);
  }
  std::sort(used.begin(), used.end());
  auto occurs_once = [&used](const SqlText* result) {
    auto range = std::equal_range(used.begin(), used.end(), result);
    return range.second - range.first == 1;
  };
  size_t base = pieces.size();
  for (size_t i = 0; i < pieces.size(); ++i) {
    const SqlText* result = pieces[i].result;
    if (result == nullptr || (base < pieces.size() && pieces[base].result->size() >= result->size())) continue;
    if (occurs_once(result)) base = i;
  }
  if (base == pieces.size()) {
    std::string out;
    size_t size = 0;
    for (const TextPiece& piece : pieces) size += text_of(piece).size();
    out.reserve(size);
    for (const TextPiece& piece : pieces) out += text_of(piece);
    return SqlText(std::move(out));
  }
  SqlText whole = std::move(*pieces[base].result);
  for (size_t i = base; i-- > 0;) whole.prepend(text_of(pieces[i]));
  for (size_t i = base + 1; i < pieces.size(); ++i) whole.append(text_of(pieces[i]));
  return whole;
}

}  // namespace velorin::compiler
