// SpanString: a slice of one shared, immutable source text. The parser cuts
// spans into smaller spans; the text itself is never copied.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velorin {

class SpanString {
 public:
  SpanString() : text_(empty_text()), start_(0), end_(0) {}
  explicit SpanString(std::string text)
      : text_(std::make_shared<const std::string>(std::move(text))), start_(0), end_(text_->size()) {}
  SpanString(std::shared_ptr<const std::string> text, size_t start, size_t end)
      : text_(std::move(text)), start_(start), end_(end) {}

  static SpanString new_(std::string text) { return SpanString(std::move(text)); }

  std::string_view view() const { return std::string_view(*text_).substr(start_, end_ - start_); }
  std::string to_string() const { return std::string(view()); }
  size_t size() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  char operator[](size_t i) const { return (*text_)[start_ + i]; }

  size_t start() const { return start_; }
  size_t end() const { return end_; }
  const std::shared_ptr<const std::string>& text() const { return text_; }
  const std::string& whole() const { return *text_; }

  // Sub-span by offsets relative to this span.
  SpanString sub(size_t from, size_t to) const { return SpanString(text_, start_ + from, start_ + to); }
  SpanString sub_from(size_t from) const { return SpanString(text_, start_ + from, end_); }

 private:
  static const std::shared_ptr<const std::string>& empty_text() {
    static const auto e = std::make_shared<const std::string>();
    return e;
  }
  std::shared_ptr<const std::string> text_;
  size_t start_;
  size_t end_;
};

}  // namespace velorin
