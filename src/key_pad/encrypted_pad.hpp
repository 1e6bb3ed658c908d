#pragma once
// Encrypted pad files: the writer of the chunk-encrypted form.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "base/io_error.hpp"
#include "key_pad/key_header.hpp"

namespace qs {

// Fills the whole buffer with the next plaintext pad bytes, or fails.
using PadSource = std::function<IoResult<void>(std::span<std::uint8_t>)>;

// Pad bytes read in order from a descriptor; an early end is "failed to fill whole buffer".
PadSource pad_source_from_fd(int fd);
// Fresh pad bytes from the operating system's random source.
PadSource random_pad_source();

// Creates `path` (exclusively, mode 0600, not following a link) and writes the
// header with its encryption block set to `nonce_prefix` and `chunk_size`,
// then header.key_len bytes of `source`, chunk by chunk, each sealed under
// `fek`. Flushes and closes. On failure a partly written file stays in place.
// Invalid input "chunk_size must be > 0"; invalid data "pad chunk encrypt failed".
IoResult<void> write_encrypted_pad(const std::filesystem::path& path, KeyHeader header, const NoncePrefix& nonce_prefix,
                                   std::uint32_t chunk_size, std::span<const std::uint8_t> fek,
                                   const PadSource& source);

}  // namespace qs
