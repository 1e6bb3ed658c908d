#pragma once
// The wall clock as this program stores it.

#include <cstdint>

namespace qs {

// Unix seconds now; 0 before 1970.
std::uint64_t unix_now();

}  // namespace qs
