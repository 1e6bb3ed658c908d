#pragma once
// libsodium needs one sodium_init() before its generator and its faster
// implementations are used. Every function of this layer that calls
// libsodium calls this first; it is cheap after the first time and safe
// from any thread.

namespace qs {

void ensure_sodium_ready();

}  // namespace qs
