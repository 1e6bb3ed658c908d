#pragma once
// AES-SIV as every sealed record of the system uses it: two associated-data
// components, the record's own associated data and then 16 zero bytes (the
// fixed nonce), so that equal records under equal associated data seal to
// equal bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"

namespace qs {

IoResult<std::vector<std::uint8_t>> seal_record(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ad,
                                                std::span<const std::uint8_t> plaintext);
IoResult<SecretBytes> open_record(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ad,
                                  std::span<const std::uint8_t> sealed);

}  // namespace qs
