#pragma once
// SHA-256 (OpenSSL 3), one-shot and incremental.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/openssl_handles.hpp"

namespace qs {

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Bytes>;

Sha256Digest sha256(std::span<const std::uint8_t> data);

// Incremental SHA-256. finish() returns the digest of everything fed since
// construction (or since the previous finish()) and starts a new computation,
// so one object can hash many messages in turn.
//
// OpenSSL fails here only when memory runs out; that throws std::runtime_error.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> data);
  Sha256Digest finish();

 private:
  void start();
  openssl::MdCtxPtr ctx_;
};

}  // namespace qs
