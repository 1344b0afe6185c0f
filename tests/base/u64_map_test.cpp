#include "base/u64_map.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

namespace tavrel::base {
namespace {

// Random inserts, lookups and removals over a key space of the given size (key 0 included),
// checked against std::map after every step; values are owning pointers, so a value lost or
// duplicated while runs shift shows as a leak or a double free under the sanitizers too.
void RandomSteps(uint64_t keys, uint64_t stride) {
  U64Map<std::unique_ptr<int>> m;
  std::map<uint64_t, int> want;
  std::mt19937_64 rng(11);
  for (int step = 0; step < 60000; ++step) {
    const uint64_t key = (rng() % keys) * stride;
    switch (rng() % 3) {
      case 0: {
        auto [v, made] = m.TryEmplace(key);
        ASSERT_EQ(made, !want.contains(key)) << key;
        if (made) {
          *v = std::make_unique<int>(step);
          want[key] = step;
        }
        break;
      }
      case 1: {
        const std::unique_ptr<int>* v = m.Find(key);
        auto it = want.find(key);
        ASSERT_EQ(v != nullptr, it != want.end()) << key;
        if (v != nullptr) {
          EXPECT_EQ(**v, it->second) << key;
        }
        break;
      }
      default: {
        const std::unique_ptr<int> taken = m.Take(key);
        auto it = want.find(key);
        ASSERT_EQ(taken != nullptr, it != want.end()) << key;
        if (taken != nullptr) {
          EXPECT_EQ(*taken, it->second);
          want.erase(it);
        }
      }
    }
    ASSERT_EQ(m.size(), want.size());
  }
  size_t odd = 0;
  for (const auto& [k, v] : want) odd += v % 2;
  const auto dropped = m.EraseIf([](uint64_t, const std::unique_ptr<int>& v) { return *v % 2; });
  EXPECT_EQ(dropped.size(), odd);
  for (const auto& [k, v] : want) EXPECT_EQ(m.Find(k) != nullptr, v % 2 == 0) << k;
}

// Thousands of keys grow the table through several sizes; a few keep a small table near its
// bound, so removals shift runs that wrap around its end; 48-bit keys (media addresses) far
// apart hash as well as neighbours.
TEST(U64MapTest, BehavesAsAMapWhileGrowingAndShrinking) {
  const struct {
    uint64_t keys, stride;
  } cases[] = {{20000, 1}, {60, 1}, {3000, uint64_t{1} << 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    RandomSteps(c.keys, c.stride);
  }
}

}  // namespace
}  // namespace tavrel::base
