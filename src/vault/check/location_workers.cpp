/*
 * Fans a callback out over threads and joins them before returning; each call has its own failure
 * slot, so no lock is needed.
 */
#include "vault/check/location_workers.hpp"

#include <exception>
#include <thread>
#include <vector>

namespace qs {

void for_each_location(std::size_t n, const std::function<void(std::size_t)>& work) {
  std::vector<std::exception_ptr> failures(n);
  auto guarded = [&](std::size_t i) {
    try {
      // An exception that left a thread's function would end the process, so it is kept for the
      // caller.
      work(i);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  {
    // Leaving this block joins the threads, so `failures` is complete when it is read below.
    std::vector<std::jthread> threads;
    threads.reserve(n > 0 ? n - 1 : 0);
    for (std::size_t i = 1; i < n; ++i) threads.emplace_back(guarded, i);
    if (n > 0) guarded(0);
  }
  for (const auto& f : failures)
    if (f) std::rethrow_exception(f);
}

}  // namespace qs
