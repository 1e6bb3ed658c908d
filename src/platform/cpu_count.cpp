/*
 * Counts the processors in the calling thread's affinity mask, or takes the standard library's
 * count when the mask cannot be read.
 */
#include "platform/cpu_count.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace qs {

unsigned usable_cpu_count() {
  // Masks beyond the default 1024 processors are sized for the call.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    // EINVAL means a mask too small for the kernel, so 1024 is followed by 4096, 16384 and 65536.
    if (errno != EINVAL) break;
  }
  const unsigned all = std::thread::hardware_concurrency();
  return all > 0 ? all : 1u;
}

}  // namespace qs
