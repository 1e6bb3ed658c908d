/*
 * Tests a value that can be reached only through callbacks run under its lock. A callback that
 * throws while writing marks the value for good, and later reads and writes then return an error
 * without running their callback; one that throws while reading leaves no mark. The last two tests
 * use threads to show that readers may overlap and writers may not.
 */
#include "state/guarded.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qs {
namespace {

// Changes the value before throwing, so the guard is left with a half-finished write.
void poison(Guarded<int>& g) {
  EXPECT_THROW((void)g.write([](int& v) {
    v = 99;
    throw std::runtime_error("fault");
  }),
               std::runtime_error);
}

TEST(Guarded, ReadAndWriteReachTheValue) {
  Guarded<std::vector<int>> g;
  ASSERT_TRUE(g.write([](std::vector<int>& v) { v.push_back(7); }).has_value());
  auto size = g.read([](const std::vector<int>& v) { return v.size(); });
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, 1u);
  EXPECT_FALSE(g.poisoned());
}

TEST(Guarded, ThrowingWriteMarksForGoodAndLaterCallsDoNotRun) {
  Guarded<int> g(1);
  poison(g);
  EXPECT_TRUE(g.poisoned());

  // Set by both callbacks below, so it shows that neither the read nor the write ran.
  bool ran = false;
  auto r = g.read([&](const int&) {
    ran = true;
    return 0;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "poisoned lock: another task failed inside");

  auto w = g.write([&](int&) { ran = true; });
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(ran);
  // Still marked after further calls: the mark never clears.
  EXPECT_TRUE(g.poisoned());
}

TEST(Guarded, ThrowingReadLeavesNoMark) {
  Guarded<int> g(5);
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void.
  EXPECT_THROW((void)g.read([](const int&) -> int { throw std::runtime_error("reader fault"); }), std::runtime_error);
  EXPECT_FALSE(g.poisoned());
  EXPECT_EQ(g.read([](const int& v) { return v; }).value(), 5);
}

TEST(Guarded, ReadersShareTheLock) {
  // Both readers must be inside the lock at once to pass the barrier; an
  // exclusive read lock would never let the second one in.
  Guarded<int> g(3);
  // If readers excluded each other, the first would wait here while holding the lock, so a
  // regression shows as a hang and not as a failed expectation.
  std::barrier both_inside(2);
  auto reader = [&] {
    auto r = g.read([&](const int& v) {
      both_inside.arrive_and_wait();
      return v;
    });
    EXPECT_EQ(r.value(), 3);
  };
  std::thread a(reader);
  std::thread b(reader);
  a.join();
  b.join();
}

TEST(Guarded, WritersAreExclusive) {
  Guarded<long> g(0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) (void)g.write([](long& v) { v = v + 1; });
    });
  for (auto& t : threads) t.join();
  // 4 threads of 10000 rounds must give 40000. Two writers inside at once could read the same old
  // value, and one increment would be lost.
  EXPECT_EQ(g.read([](const long& v) { return v; }).value(), kThreads * kRounds);
}

}  // namespace
}  // namespace qs
