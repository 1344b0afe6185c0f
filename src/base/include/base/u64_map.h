// U64Map<V, MaxLoadEighths>: a hash map from keys below 2^63 to values held inline, for tables
// looked up per packet or per message (media addresses as 48-bit keys).
//
// Open addressing with linear probing over a power-of-two table kept at most MaxLoadEighths
// eighths full, so a lookup is a multiply, a shift and usually one cache line; removal shifts
// the rest of the run back, so there are no tombstones. A slot holds key + 1 (0: empty) and the
// value. Values move when the table grows or an entry is removed: pointers to them are valid
// until the next change. Not thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/linear_probing.h"

namespace tavrel::base {

template <typename V, unsigned MaxLoadEighths = 6>
class U64Map {
  static_assert(MaxLoadEighths >= 1 && MaxLoadEighths <= 7);

 public:
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }

  // The value under key (below 2^63); null when there is none.
  V* Find(uint64_t key) {
    if (used_ == 0) return nullptr;
    Slot& s = slots_[Probe(key)];
    return s.stored == 0 ? nullptr : &s.value;
  }
  const V* Find(uint64_t key) const { return const_cast<U64Map*>(this)->Find(key); }

  // Starts loading the slot where key's lookup begins. The prefetch itself is unconditional:
  // GCC drops a prefetch that is the only statement under an if (and a prefetch of null is
  // harmless).
  void Prefetch(uint64_t key) const {
    __builtin_prefetch(used_ != 0 ? &slots_[Home(key)] : nullptr);
  }

  // The value under key, value-initialised when there was none; whether it was made.
  std::pair<V*, bool> TryEmplace(uint64_t key) {
    if (used_ != 0) {
      Slot& s = slots_[Probe(key)];
      if (s.stored != 0) return {&s.value, false};
    }
    if (8 * (used_ + 1) > MaxLoadEighths * slots_.size()) Grow();
    Slot& s = slots_[Probe(key)];
    s.stored = key + 1;
    ++used_;
    return {&s.value, true};
  }

  // Removes the value under key and gives it back (a value-initialised V when there was none).
  V Take(uint64_t key) {
    if (used_ == 0) return V{};
    return TakeAt(Probe(key));
  }

  // Calls f(key, value) for every entry, in no particular order; f must not change the map.
  template <typename F>
  void ForEach(F f) {
    for (Slot& s : slots_) {
      if (s.stored != 0) f(s.stored - 1, s.value);
    }
  }

  // Removes every entry for which drop(key, value) holds, and gives their values back.
  template <typename Drop>
  std::vector<V> EraseIf(Drop drop) {
    std::vector<uint64_t> keys;
    ForEach([&](uint64_t key, V& v) {
      if (drop(key, v)) keys.push_back(key);
    });
    std::vector<V> out;
    out.reserve(keys.size());
    for (const uint64_t key : keys) out.push_back(TakeAt(Probe(key)));
    return out;
  }

 private:
  struct Slot {
    uint64_t stored = 0;  // key + 1; 0: empty
    V value{};
  };

  size_t Home(uint64_t key) const {
    return static_cast<size_t>(((key + 1) * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  // The slot holding key, or the empty slot where it would go.
  size_t Probe(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    size_t i = Home(key);
    while (slots_[i].stored != 0 && slots_[i].stored != key + 1) i = (i + 1) & mask;
    return i;
  }
  void Grow() {
    const size_t n = slots_.empty() ? 64 : 2 * slots_.size();
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(n));
    shift_ = 64 - std::countr_zero(n);
    for (Slot& s : old) {
      if (s.stored != 0) slots_[Probe(s.stored - 1)] = std::move(s);
    }
  }
  V TakeAt(size_t i) {
    if (slots_[i].stored == 0) return V{};
    V out = std::exchange(slots_[i].value, V{});
    slots_[i].stored = 0;
    --used_;
    // Pull back every following entry of the run that the hole at i would cut off.
    const size_t mask = slots_.size() - 1;
    for (size_t j = (i + 1) & mask; slots_[j].stored != 0; j = (j + 1) & mask) {
      if (ReachableAcrossHole(i, j, Home(slots_[j].stored - 1))) continue;
      slots_[i] = std::exchange(slots_[j], Slot{});
      i = j;
    }
    return out;
  }

  std::vector<Slot> slots_;  // size 0 or a power of two
  size_t used_ = 0;
  int shift_ = 64;  // 64 - log2(slots_.size())
};

}  // namespace tavrel::base
