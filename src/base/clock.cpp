/*
 * Converts the system clock to whole seconds.
 */
#include "base/clock.hpp"

#include <chrono>

namespace qs {

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Cast directly, a negative count would wrap to a huge unsigned number.
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

}  // namespace qs
