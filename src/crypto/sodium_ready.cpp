#include "crypto/sodium_ready.hpp"

#include <sodium.h>

#include <stdexcept>

namespace qs {

void ensure_sodium_ready() {
  // sodium_init() returns 1 when an earlier call already succeeded.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace qs
