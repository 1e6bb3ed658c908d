#pragma once
// HKDF-SHA256 (RFC 5869) through OpenSSL 3. Every derived key is SecretBytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"

namespace qs {

inline constexpr std::size_t kHkdfPrkBytes = 32;
// RFC 5869 limits the output to 255 blocks of the hash length.
inline constexpr std::size_t kHkdfMaxOutputBytes = 255 * kHkdfPrkBytes;

// The pseudorandom key HMAC-SHA256(salt, ikm). An empty salt stands for 32
// zero bytes, as RFC 5869 prescribes for "no salt".
SecretBytes hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);

// out_len bytes of output keying material from prk and info. An out_len of
// 0 gives empty bytes; more than kHkdfMaxOutputBytes is an InvalidInput error.
IoResult<SecretBytes> hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                  std::size_t out_len);

// Extract, then expand.
IoResult<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                  std::span<const std::uint8_t> info, std::size_t out_len);

}  // namespace qs
