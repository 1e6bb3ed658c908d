#pragma once
// Work on a vault's locations side by side: each location is usually a disk
// or a synchronised folder of its own, so reading them one after the other
// would leave all but one idle.

#include <cstddef>
#include <functional>

namespace qs {

// Runs work(i) for every i below n, 0 on the calling thread and each other
// one on a thread of its own, and returns once all have finished. An
// exception from any of them is rethrown here afterwards (the lowest i's).
void for_each_location(std::size_t n, const std::function<void(std::size_t)>& work);

}  // namespace qs
