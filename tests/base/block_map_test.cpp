#include "base/block_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace tavrel::base {
namespace {

// Counts live values, so a test sees every value destroyed exactly once.
struct Counted {
  explicit Counted(int* live, int n) : live(live), n(n) { ++*live; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --*live; }
  int* live;
  int n;
};

// prefix followed by n (GCC 12 warns falsely on a literal + std::string here).
std::string Key(std::string prefix, uint64_t n) {
  prefix.append(std::to_string(n));
  return prefix;
}

// Random inserts, lookups and removals over a key space of the given size, checked against
// std::map after every step.
void RandomSteps(uint64_t keys) {
  int live = 0;
  {
    BlockMap<Counted> m;
    std::map<std::string, std::pair<int, const Counted*>> want;
    std::mt19937 rng(7);
    for (int step = 0; step < 60000; ++step) {
      const std::string key = (rng() % 50 == 0) ? std::string() : Key("call-", rng() % keys);
      switch (rng() % 3) {
        case 0: {
          auto [v, made] = m.TryEmplace(key, &live, step);
          auto it = want.find(key);
          ASSERT_EQ(made, it == want.end()) << key;
          if (made) {
            want[key] = {step, v};
          } else {
            EXPECT_EQ(v, it->second.second) << key;  // entries never move
          }
          break;
        }
        case 1: {
          const Counted* v = m.Find(key);
          auto it = want.find(key);
          if (it == want.end()) {
            EXPECT_EQ(v, nullptr) << key;
          } else {
            ASSERT_EQ(v, it->second.second) << key;
            EXPECT_EQ(v->n, it->second.first);
            EXPECT_EQ(BlockMap<Counted>::KeyOf(*v), key);
          }
          break;
        }
        default:
          EXPECT_EQ(m.Erase(key), want.erase(key) == 1) << key;
      }
      ASSERT_EQ(m.size(), want.size());
      ASSERT_EQ(live, static_cast<int>(want.size()));
    }
    size_t visited = 0;
    m.ForEach([&](const Counted& v) {
      ++visited;
      const auto it = want.find(std::string(BlockMap<Counted>::KeyOf(v)));
      ASSERT_NE(it, want.end());
      EXPECT_EQ(&v, it->second.second);
    });
    EXPECT_EQ(visited, want.size());
  }
  EXPECT_EQ(live, 0);  // the destructor frees what is left
}

// With thousands of keys the table grows through several sizes and many keys share the 16 hash
// bits a slot keeps; with a few keys a small table runs near full, so removals often shift runs
// that wrap around its end.
TEST(BlockMapTest, BehavesAsAMapWhileGrowingAndShrinking) {
  for (const uint64_t keys : {20000, 100, 14}) {
    SCOPED_TRACE(keys);
    RandomSteps(keys);
  }
}

TEST(BlockMapTest, EraseIfAndEraseByValue) {
  int live = 0;
  BlockMap<Counted> m;
  for (int i = 0; i < 1000; ++i) m.TryEmplace(Key("k", i), &live, i);
  std::vector<int> dropped;
  const size_t n = m.EraseIf([&](const Counted& v) {
    if (v.n % 3 != 0) return false;
    dropped.push_back(v.n);
    return true;
  });
  EXPECT_EQ(n, 334u);
  EXPECT_EQ(dropped.size(), 334u);
  EXPECT_EQ(m.size(), 666u);
  EXPECT_EQ(live, 666);
  for (int i = 0; i < 1000; ++i) {
    const Counted* v = m.Find(Key("k", i));
    EXPECT_EQ(v != nullptr, i % 3 != 0) << i;
  }
  m.Erase(*m.Find("k1"));
  EXPECT_EQ(m.Find("k1"), nullptr);
  EXPECT_NE(m.Find("k2"), nullptr);
  m.Clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(live, 0);
  EXPECT_EQ(m.Find("k2"), nullptr);
  EXPECT_TRUE(m.TryEmplace("k2", &live, 2).second);  // usable again after Clear
  EXPECT_EQ(live, 1);
}

// Two maps given the same SharedText keep one copy of its text, which outlives the handle given
// and each map's entry alone; a key given as text is copied.
TEST(BlockMapTest, SharedKeysAreNotCopied) {
  int live = 0;
  BlockMap<Counted> a, b;
  {
    const SharedText id("a84b4c76e66710@pc33.atlanta.example.com");
    Counted* in_a = a.TryEmplaceShared(id, &live, 1).first;
    Counted* in_b = b.TryEmplaceShared(id, &live, 2).first;
    EXPECT_TRUE(BlockMap<Counted>::SharedKeyOf(*in_a).SameBlock(id));
    EXPECT_TRUE(BlockMap<Counted>::SharedKeyOf(*in_b).SameBlock(id));
    // Found again by its text, whichever way it is given; no second entry.
    EXPECT_EQ(a.TryEmplaceShared(SharedText(id.View()), &live, 3).first, in_a);
    EXPECT_EQ(b.TryEmplace(std::string(id.View()), &live, 4).first, in_b);
    EXPECT_EQ(live, 2);
  }
  a.Erase("a84b4c76e66710@pc33.atlanta.example.com");
  const Counted* v = b.Find("a84b4c76e66710@pc33.atlanta.example.com");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(BlockMap<Counted>::KeyOf(*v), "a84b4c76e66710@pc33.atlanta.example.com");

  const std::string text = "copied";
  const Counted* c = b.TryEmplace(text, &live, 5).first;
  EXPECT_NE(BlockMap<Counted>::KeyOf(*c).data(), text.data());
}

}  // namespace
}  // namespace tavrel::base
