#pragma once
// AES-SIV, RFC 5297 AEAD_AES_SIV_CMAC_256: one 32-byte key (the first half
// keys S2V/CMAC, the second half CTR, both AES-128), any number of
// associated-data components up to kAesSivMaxAdComponents, each fed to S2V
// as its own vector in order. A nonce, where one is used, is simply the last
// component. Output layout: the 16-byte synthetic IV, then the ciphertext,
// which has the plaintext's length. Sealing is deterministic.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"

namespace qs {

inline constexpr std::size_t kAesSivKeyBytes = 32;
inline constexpr std::size_t kAesSivTagBytes = 16;
// S2V takes at most 127 vectors; the plaintext is the last.
inline constexpr std::size_t kAesSivMaxAdComponents = 126;

using AesSivAd = std::span<const std::span<const std::uint8_t>>;

// Errors: InvalidInput for a key that is not 32 bytes, too many components
// or a plaintext above 2 GiB.
IoResult<std::vector<std::uint8_t>> aes_siv_seal(std::span<const std::uint8_t> key, AesSivAd ad,
                                                 std::span<const std::uint8_t> plaintext);

// Errors: InvalidData "aes-siv sealed data too short" for fewer than 16
// bytes and "aes-siv open failed" when the tag does not authenticate (wrong
// key, wrong associated data, damaged bytes); InvalidInput as for sealing.
IoResult<SecretBytes> aes_siv_open(std::span<const std::uint8_t> key, AesSivAd ad,
                                   std::span<const std::uint8_t> sealed);

namespace detail {
// The synthetic IV of S2V over the components and a final vector shorter
// than 16 bytes, under the 16-byte CMAC key. OpenSSL's SIV refuses an empty
// plaintext, so seal and open compute that case here; tests compare this
// against OpenSSL's own IV for final vectors of 1 to 15 bytes.
std::array<std::uint8_t, kAesSivTagBytes> aes_siv_s2v_short(std::span<const std::uint8_t> cmac_key, AesSivAd ad,
                                                            std::span<const std::uint8_t> last);
}  // namespace detail

}  // namespace qs
