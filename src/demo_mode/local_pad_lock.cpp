/*
 * Holds the one mutex behind LocalPadLock, built on first use.
 */
#include "demo_mode/local_pad_lock.hpp"

namespace qs {

std::recursive_mutex& local_pad_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

}  // namespace qs
