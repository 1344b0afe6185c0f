// InlineVector: a list whose first N elements live inside the object, for the short per-message
// lists of views the parser builds (header lines, header parameters); a typical message needs
// no heap for them, longer lists move to the heap. The inline slots are left uninitialised
// until used, so an empty list costs nothing to make. One owner; no locking.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace tavrel::sipmsg {

template <typename T, std::size_t N>
class InlineVector {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  InlineVector() {}

  void push_back(const T& v) {
    if (n_ < N) {
      slots_.items[n_++] = v;
      return;
    }
    if (n_ == N) spill_.assign(slots_.items, slots_.items + N);
    spill_.push_back(v);
    ++n_;
  }
  // Appends a value-initialised element for the caller to fill in place.
  T& emplace_back() {
    if (n_ < N) {
      slots_.items[n_] = T{};
      return slots_.items[n_++];
    }
    if (n_ == N) spill_.assign(slots_.items, slots_.items + N);
    ++n_;
    return spill_.emplace_back();
  }
  // Keeps the heap capacity for the next use.
  void clear() {
    n_ = 0;
    spill_.clear();
  }

  bool empty() const { return n_ == 0; }
  std::size_t size() const { return n_; }
  T& back() { return data()[n_ - 1]; }
  T* data() { return n_ > N ? spill_.data() : slots_.items; }
  const T* data() const { return n_ > N ? spill_.data() : slots_.items; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + n_; }
  operator std::span<const T>() const { return {data(), n_}; }

 private:
  union Slots {
    Slots() {}
    T items[N];
  } slots_;
  std::size_t n_ = 0;  // elements held; past N they all live in spill_
  std::vector<T> spill_;
};

}  // namespace tavrel::sipmsg
