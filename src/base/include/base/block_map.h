// BlockMap<V>: a hash map from texts to values, for tables with one small entry per call.
//
// Each entry is one heap block: the value, then the key as a SharedText, so an entry costs one
// allocation, and a key handed in as a SharedText (TryEmplaceShared) is shared, not copied: the
// tables that hold one entry per call keep one copy of its Call-ID between them. Entries never
// move while they are in the map, so callers may keep pointers to values, and a value's key is
// found from the value alone (KeyOf).
//
// The index is an open-addressing table of 8-byte slots with linear probing, kept at most seven
// eighths full. A slot holds the entry's address in its low 48 bits (user-space addresses on
// 64-bit Linux fit in them) and 16 bits of the key's hash above, so a probe reads an entry only
// when those bits match. Removal shifts the rest of the run back, so there are no tombstones.
// Not thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "base/linear_probing.h"
#include "base/shared_text.h"

namespace tavrel::base {

template <typename V>
class BlockMap {
  static_assert(sizeof(void*) == 8, "slots keep 16 hash bits above a 48-bit address");

 public:
  BlockMap() = default;
  BlockMap(const BlockMap&) = delete;
  BlockMap& operator=(const BlockMap&) = delete;
  ~BlockMap() { Clear(); }

  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }

  // The value under key; null when there is none.
  V* Find(std::string_view key) const {
    if (used_ == 0) return nullptr;
    return ValueAt(slots_[Probe(key, Hash(key))]);
  }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  // The value under key, made from args when there was none (with a copy of key); whether it
  // was made.
  template <typename... Args>
  std::pair<V*, bool> TryEmplace(std::string_view key, Args&&... args) {
    return Emplace(
        key, [key] { return SharedText(key); }, std::forward<Args>(args)...);
  }
  // The same, sharing key's text with the entry made.
  template <typename... Args>
  std::pair<V*, bool> TryEmplaceShared(const SharedText& key, Args&&... args) {
    return Emplace(
        key.View(), [&key] { return key; }, std::forward<Args>(args)...);
  }

  // The key of v, a value this map holds; valid while v is in the map.
  static std::string_view KeyOf(const V& v) { return SharedKeyOf(v).View(); }
  // The same as the handle, to share the key with another table.
  static const SharedText& SharedKeyOf(const V& v) {
    return *std::launder(
        reinterpret_cast<const SharedText*>(reinterpret_cast<const char*>(&v) + kKeyOffset));
  }

  // Removes and destroys v, a value this map holds.
  void Erase(V& v) {
    size_t i = Home(Hash(KeyOf(v)));
    while (ValueAt(slots_[i]) != &v) i = (i + 1) & Mask();
    Vacate(i);
    Destroy(&v);
  }
  // Removes the value under key; whether there was one.
  bool Erase(std::string_view key) {
    V* v = Find(key);
    if (v == nullptr) return false;
    Erase(*v);
    return true;
  }

  // Calls f(value) for every value, in no particular order; f must not change the map.
  template <typename F>
  void ForEach(F f) const {
    for (const uintptr_t s : slots_) {
      if (s != 0) f(*ValueAt(s));
    }
  }

  // Removes every value for which drop(value) holds (drop may move from the values it drops);
  // how many.
  template <typename Drop>
  size_t EraseIf(Drop drop) {
    std::vector<V*> dropped;
    ForEach([&](V& v) {
      if (drop(v)) dropped.push_back(&v);
    });
    for (V* v : dropped) Erase(*v);
    return dropped.size();
  }

  void Clear() {
    for (uintptr_t& s : slots_) {
      if (s != 0) Destroy(ValueAt(s));
      s = 0;
    }
    used_ = 0;
  }

 private:
  static constexpr int kAddrBits = 48;
  static constexpr uintptr_t kAddrMask = (uintptr_t{1} << kAddrBits) - 1;
  static constexpr size_t kMinSlots = 16;
  // Where the key lies in a block, after the value.
  static constexpr size_t kKeyOffset =
      (sizeof(V) + alignof(SharedText) - 1) / alignof(SharedText) * alignof(SharedText);
  static_assert(alignof(V) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  static size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  static uintptr_t TagOf(size_t h) { return uintptr_t{h & 0xFFFF} << kAddrBits; }
  static V* ValueAt(uintptr_t slot) {
    return reinterpret_cast<V*>(slot & kAddrMask);  // NOLINT(performance-no-int-to-ptr)
  }
  static uintptr_t SlotOf(V* v, size_t h) {
    const auto addr = reinterpret_cast<uintptr_t>(v);
    if ((addr & ~kAddrMask) != 0) std::abort();  // not a user-space address of 64-bit Linux
    return addr | TagOf(h);
  }
  size_t Mask() const { return slots_.size() - 1; }
  size_t Home(size_t h) const {
    return static_cast<size_t>((uint64_t{h} * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  // The slot holding key, or the empty slot where it would go. Requires a slot to be empty.
  size_t Probe(std::string_view key, size_t h) const {
    const uintptr_t tag = TagOf(h);
    size_t i = Home(h);
    for (; slots_[i] != 0; i = (i + 1) & Mask()) {
      if ((slots_[i] & ~kAddrMask) == tag && KeyOf(*ValueAt(slots_[i])) == key) break;
    }
    return i;
  }

  void Grow() {
    const size_t n = slots_.empty() ? kMinSlots : 2 * slots_.size();
    std::vector<uintptr_t> old = std::exchange(slots_, std::vector<uintptr_t>(n));
    shift_ = 64 - std::countr_zero(n);
    for (const uintptr_t s : old) {
      if (s == 0) continue;
      size_t i = Home(Hash(KeyOf(*ValueAt(s))));
      while (slots_[i] != 0) i = (i + 1) & Mask();
      slots_[i] = s;
    }
  }

  // Empties slot i and pulls back every later entry of its run that the hole would cut off from
  // its home.
  void Vacate(size_t i) {
    slots_[i] = 0;
    --used_;
    for (size_t j = (i + 1) & Mask(); slots_[j] != 0; j = (j + 1) & Mask()) {
      if (ReachableAcrossHole(i, j, Home(Hash(KeyOf(*ValueAt(slots_[j])))))) continue;
      slots_[i] = std::exchange(slots_[j], 0);
      i = j;
    }
  }

  // TryEmplace's work; make_key gives the key to keep, called only when an entry is made.
  template <typename KeyFn, typename... Args>
  std::pair<V*, bool> Emplace(std::string_view key, KeyFn make_key, Args&&... args) {
    const size_t h = Hash(key);
    if (used_ != 0) {
      if (V* v = ValueAt(slots_[Probe(key, h)])) return {v, false};
    }
    if (8 * (used_ + 1) > 7 * slots_.size()) Grow();
    V* v = Make(make_key(), std::forward<Args>(args)...);
    slots_[Probe(key, h)] = SlotOf(v, h);
    ++used_;
    return {v, true};
  }

  // A block: the value, then the key.
  template <typename... Args>
  static V* Make(SharedText key, Args&&... args) {
    void* mem = ::operator new(kKeyOffset + sizeof(SharedText));
    V* v = nullptr;
    try {
      v = new (mem) V(std::forward<Args>(args)...);
    } catch (...) {
      ::operator delete(mem);
      throw;
    }
    new (static_cast<char*>(mem) + kKeyOffset) SharedText(std::move(key));
    return v;
  }
  static void Destroy(V* v) {
    auto* key = reinterpret_cast<SharedText*>(reinterpret_cast<char*>(v) + kKeyOffset);
    v->~V();
    std::launder(key)->~SharedText();
    ::operator delete(static_cast<void*>(v));
  }

  std::vector<uintptr_t> slots_;  // 0: empty; size 0 or a power of two
  size_t used_ = 0;
  int shift_ = 64;  // 64 - log2(slots_.size())
};

}  // namespace tavrel::base
