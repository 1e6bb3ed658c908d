#pragma once
// The chunked AEAD payload: the plaintext cut into chunks of chunk_size
// bytes, each sealed with XChaCha20-Poly1305 under the file key.
//
// Chunk i holds min(chunk_size, S - i * chunk_size) plaintext bytes and is
// stored as its ciphertext followed by the 16-byte tag. Its nonce is the
// file's 16-byte nonce prefix followed by i (u64 LE); its associated data is
// the chunk label, the file's payload associated data, i (u64 LE) and the
// chunk's plaintext length (u32 LE). The index stops at 2^64 - 1 rather than
// wrap.
//
// Both directions stream through a few reused chunk buffers. The chunks of a
// long payload are sealed or opened on several threads at once (each with a
// cipher context of its own) and written in order; a chunk is written only
// after it was authenticated.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/byte_stream.hpp"

namespace qs {

inline constexpr std::size_t kChunkLabelLen = 20;
inline constexpr std::size_t kChunkAadTrailerLen = 12;  // index u64, length u32
inline constexpr std::size_t kChunkTagLen = 16;
inline constexpr std::size_t kPayloadNoncePrefixLen = 16;

std::vector<std::uint8_t> chunk_aad(std::span<const std::uint8_t> payload_ad, std::uint64_t index,
                                    std::uint32_t chunk_len);

// The stored length of a payload of S plaintext bytes, or none when it does
// not fit in 64 bits (or chunk_size is 0).
std::optional<std::uint64_t> payload_stored_len(std::uint64_t plaintext_len, std::uint32_t chunk_size);

// Reads exactly S plaintext bytes from the input and writes the chunks.
// Texts: "chunk_size must be > 0", "read input: <cause>", "unexpected EOF in
// plaintext payload", "payload encrypt failed", "write ciphertext: <cause>".
std::expected<void, std::string> encrypt_payload_chunks(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t, kPayloadNoncePrefixLen> nonce_prefix,
    std::span<const std::uint8_t> payload_ad, std::uint32_t chunk_size, std::uint64_t plaintext_len, ByteSource& input,
    ByteSink& output);

// Reads the chunks of S plaintext bytes from the input (positioned at the
// first chunk) and writes the plaintext. Texts: "chunk_size must be > 0",
// "read ciphertext: <cause>", "unexpected EOF in ciphertext payload",
// "payload decrypt failed (wrong key/nonce/aad or tampered)",
// "write plaintext: <cause>".
std::expected<void, std::string> decrypt_payload_chunks(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t, kPayloadNoncePrefixLen> nonce_prefix,
    std::span<const std::uint8_t> payload_ad, std::uint32_t chunk_size, std::uint64_t plaintext_len, ByteSource& input,
    ByteSink& output);

}  // namespace qs
