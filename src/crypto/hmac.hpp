#pragma once
// HMAC-SHA256 and HMAC-SHA1 (OpenSSL 3 EVP_MAC), one-shot and incremental.
//
// Keys may have any length, the empty key included. finish() returns the tag
// of everything fed since construction (or since the previous finish()) and
// starts a new message under the same key. OpenSSL fails here only when
// memory runs out; that throws std::runtime_error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/openssl_handles.hpp"

namespace qs {

inline constexpr std::size_t kHmacSha256Bytes = 32;
inline constexpr std::size_t kHmacSha1Bytes = 20;
using HmacSha256Tag = std::array<std::uint8_t, kHmacSha256Bytes>;
using HmacSha1Tag = std::array<std::uint8_t, kHmacSha1Bytes>;

namespace detail {

// One keyed EVP_MAC context of a given digest; the key lives only inside
// OpenSSL, which wipes it when the context is freed.
class HmacState {
 public:
  HmacState(const char* digest, std::span<const std::uint8_t> key);
  void update(std::span<const std::uint8_t> data);
  // Writes exactly out.size() bytes (the digest's length) and restarts.
  void finish(std::span<std::uint8_t> out);

 private:
  openssl::MacCtxPtr ctx_;
};

// An incremental HMAC of the digest whose tag has N bytes.
template <std::size_t N>
class Hmac {
  static_assert(N == kHmacSha256Bytes || N == kHmacSha1Bytes);

 public:
  explicit Hmac(std::span<const std::uint8_t> key) : state_(N == kHmacSha256Bytes ? "SHA256" : "SHA1", key) {}
  void update(std::span<const std::uint8_t> data) { state_.update(data); }
  std::array<std::uint8_t, N> finish() {
    std::array<std::uint8_t, N> tag{};
    state_.finish(tag);
    return tag;
  }

 private:
  HmacState state_;
};

}  // namespace detail

using HmacSha256 = detail::Hmac<kHmacSha256Bytes>;
using HmacSha1 = detail::Hmac<kHmacSha1Bytes>;

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
HmacSha1Tag hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace qs
