#include "platform/work_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace qs {
namespace {

TEST(WorkThreads, EveryPieceRunsOnceInEveryRunWhateverTheCounts) {
  for (const unsigned threads : {1u, 2u, 5u}) {
    WorkThreads pool(threads);
    EXPECT_EQ(pool.size(), threads);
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
      EXPECT_LE(ran_on.size(), threads);
    }
  }
}

}  // namespace
}  // namespace qs
