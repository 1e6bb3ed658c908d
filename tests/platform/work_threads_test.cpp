/*
 * Checks that a thread pool runs each piece of a run exactly once, keeps to a limit on threads,
 * and spreads over more threads when pieces wait than when they compute. The tests count runs per
 * piece in atomics and collect the ids of the threads that ran them in a set under a mutex. Pools
 * are reused from one run to the next, so state left behind by a run would show up in the later
 * ones.
 */
#include "platform/work_threads.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/cpu_count.hpp"
#include "support/one_cpu.hpp"

namespace qs {
namespace {

// Keeps its processor busy for a tenth of a millisecond without giving it up.
void spin_a_while() {
  // Counts this thread's processor time, so time spent preempted does not shorten the spin.
  auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto until = cpu_now() + std::chrono::microseconds(100);
  while (cpu_now() < until) {
  }
}

TEST(WorkThreads, EveryPieceRunsOnceInEveryRunWhateverTheCounts) {
  for (const unsigned threads : {1u, 2u, 5u}) {
    WorkThreads pool(threads);
    EXPECT_EQ(pool.size(), threads);
    // Covers an empty run, fewer pieces than threads (3 on 5) and many more pieces than threads.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      std::vector<std::atomic<int>> runs(n);
      std::mutex m;
      std::set<std::thread::id> ran_on;
      pool.run(n, [&](std::size_t i) {
        runs[i].fetch_add(1);
        std::lock_guard lock(m);
        ran_on.insert(std::this_thread::get_id());
      });
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(runs[i].load(), 1) << threads << " threads, piece " << i << " of " << n;
      // An upper bound, since a short run may be finished before every thread gets a piece.
      EXPECT_LE(ran_on.size(), threads);
    }
  }
}

TEST(WorkThreads, ARunWithALimitUsesNoMoreThreadsThanItAndTheNextRunHasThemAll) {
  WorkThreads pool(8);
  for (const unsigned at_most : {2u, 3u, 0u, 1u}) {
    constexpr std::size_t n = 40;
    std::vector<std::atomic<int>> runs(n);
    std::atomic<unsigned> running{0}, most{0};
    std::mutex m;
    std::set<std::thread::id> ran_on;
    pool.run(
        n,
        [&](std::size_t i) {
          const unsigned now = running.fetch_add(1) + 1;
          unsigned seen = most.load();
          // Raises the recorded peak without a lock. A failed exchange reloads seen, so the loop
          // ends once this thread has stored its count or another has stored one at least as high.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard lock(m);
            ran_on.insert(std::this_thread::get_id());
          }
          // Sleeping makes pieces overlap, so a thread beyond the limit would show in the peak.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          runs[i].fetch_add(1);
          running.fetch_sub(1);
        },
        at_most);
    // Zero means no limit of its own, so the bound is the pool's 8 threads.
    const unsigned limit = at_most == 0 ? pool.size() : at_most;
    EXPECT_LE(most.load(), limit) << at_most;
    EXPECT_LE(ran_on.size(), limit) << at_most;
    EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.load() == 1; })) << at_most;
  }
}

TEST(WorkThreads, ARunStaysOnAsManyThreadsAsProcessorsUntilItsPiecesWait) {
  // Declared before the count and the pool, so it is in force for both and is destroyed after the
  // pool.
  const test::OneCpuScope one;
  const unsigned cpus = usable_cpu_count();
  WorkThreads pool(8);
  struct Case {
    const char* pieces;
    std::function<void()> piece;
    bool wide;
  };
  const Case cases[] = {
      {"busy", spin_a_while, false},
      {"waiting", [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, true},
  };
  for (const Case& c : cases) {
    std::mutex m;
    std::set<std::thread::id> ran_on;
    // 200 pieces make about 20 ms of computing or 200 ms of sleeping when done one after another.
    pool.run(200, [&](std::size_t) {
      c.piece();
      std::lock_guard lock(m);
      ran_on.insert(std::this_thread::get_id());
    });
    if (c.wide)
      EXPECT_GT(ran_on.size(), cpus) << c.pieces;
    else
      EXPECT_LE(ran_on.size(), cpus) << c.pieces;
  }
}

}  // namespace
}  // namespace qs
