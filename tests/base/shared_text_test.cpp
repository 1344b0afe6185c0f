#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavrel::base {
namespace {

TEST(SharedTextTest, CopiesShareTheTextAndCompareByIt) {
  const SharedText empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_TRUE(SharedText("").SameBlock(empty));  // no block for an empty text

  SharedText a("3848276298220188511@atlanta.example.com");
  const SharedText b = a;
  EXPECT_TRUE(b.SameBlock(a));
  EXPECT_EQ(b.View().data(), a.View().data());
  const SharedText c(std::string("3848276298220188511@atlanta.example.com"));
  EXPECT_FALSE(c.SameBlock(a));
  EXPECT_EQ(c, a);  // same text, other block
  EXPECT_FALSE(c == SharedText("3848276298220188511@biloxi.example.com"));

  SharedText moved = std::move(a);
  EXPECT_TRUE(moved.SameBlock(b));
  EXPECT_EQ(moved.size(), 39u);
  a = moved;  // a moved-from handle takes a copy again
  EXPECT_TRUE(a.SameBlock(b));
  a = SharedText("other");
  EXPECT_EQ(a, "other");
  EXPECT_EQ(b, "3848276298220188511@atlanta.example.com");  // unchanged by a's reassignment
}

// Copies made and dropped on several threads at once: the text stays readable until the last
// copy goes and is freed once (the sanitizer builds check both).
TEST(SharedTextTest, CopiesMayBeDroppedOnAnyThread) {
  for (int round = 0; round < 50; ++round) {
    std::vector<std::thread> threads;
    {
      const SharedText id("call-" + std::to_string(round) + "@example.com");
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([copy = id, round] {
          std::vector<SharedText> more(100, copy);
          for (const SharedText& m : more) {
            ASSERT_EQ(m, "call-" + std::to_string(round) + "@example.com");
          }
        });
      }
    }
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace tavrel::base
