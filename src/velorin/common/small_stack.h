// A last-in-first-out stack for tree walks whose first N elements live inside
// the object: most walks visit small expressions and then never allocate.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace velorin {

template <typename T, size_t N = 64>
class SmallStack {
 public:
  SmallStack() = default;
  SmallStack(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The inline case stays small enough to be inlined into every walk; the
  // rare spill to the heap is a call of its own.
  // By value here and in spill: a braced pair built at the call then stays in
  // registers. Were its address taken, it would be stored field by field to a
  // temporary and read back in one wide load, which stalls on store
  // forwarding, in the hottest walks.
  void push_back(T value) {
    if (size_ < N) [[likely]] {
      new (&inline_.items[size_]) T(value);
    } else {
      spill(value);
    }
    ++size_;
  }
  template <typename... Args>
  void emplace_back(Args&&... args) {
    if (size_ < N) [[likely]] {
      new (&inline_.items[size_]) T(std::forward<Args>(args)...);
    } else {
      spill(T(std::forward<Args>(args)...));
    }
    ++size_;
  }
  T& back() { return size_ <= N ? inline_.items[size_ - 1] : overflow_.back(); }
  void pop_back() {
    if (size_ > N) overflow_.pop_back();
    --size_;
  }
  void clear() {
    size_ = 0;
    overflow_.clear();
  }

 private:
  // The inline slots are left uninitialised: a walk that visits a handful of
  // nodes should not first clear all N of them. Elements are never destroyed.
  static_assert(std::is_trivially_destructible_v<T>);
  [[gnu::noinline]] void spill(T value) { overflow_.push_back(value); }
  union Slots {
    Slots() {}
    T items[N];
  };
  size_t size_ = 0;
  Slots inline_;
  std::vector<T> overflow_;
};

}  // namespace velorin
