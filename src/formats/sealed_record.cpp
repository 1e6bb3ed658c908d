/*
 * Seals and opens records with AES-SIV; both directions build the same associated data, so a
 * record opens only under the key and `ad` it was sealed with.
 */
#include "formats/sealed_record.hpp"

#include <array>

#include "crypto/aes_siv.hpp"

namespace qs {

namespace {
constexpr std::array<std::uint8_t, 16> kZeroNonce{};
}

IoResult<std::vector<std::uint8_t>> seal_record(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ad,
                                                std::span<const std::uint8_t> plaintext) {
  // The order counts: SIV authenticates the components as a list, not as joined bytes.
  const std::array<std::span<const std::uint8_t>, 2> parts{ad, kZeroNonce};
  return aes_siv_seal(key, parts, plaintext);
}

IoResult<SecretBytes> open_record(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ad,
                                  std::span<const std::uint8_t> sealed) {
  const std::array<std::span<const std::uint8_t>, 2> parts{ad, kZeroNonce};
  return aes_siv_open(key, parts, sealed);
}

}  // namespace qs
