#pragma once
// One processor for a scope (see OneCpuScope).

#include <gtest/gtest.h>

#include <sched.h>

namespace qs::test {

// Keeps the calling thread (and the threads it starts) on one processor
// for the scope's life: the code under test sees a machine of one.
class OneCpuScope {
 public:
  OneCpuScope() {
    CPU_ZERO(&saved_);
    EXPECT_EQ(::sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    EXPECT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  }
  ~OneCpuScope() { ::sched_setaffinity(0, sizeof saved_, &saved_); }
  OneCpuScope(const OneCpuScope&) = delete;
  OneCpuScope& operator=(const OneCpuScope&) = delete;

 private:
  cpu_set_t saved_;
};

}  // namespace qs::test
