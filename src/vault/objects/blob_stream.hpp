#pragma once
// Blobs of any size, sealed and opened in pieces: memory stays at a few
// buffers however large the file. The bytes are exactly those of
// encrypt_blob and decrypt_blob (one XChaCha20-Poly1305 message over the
// whole payload), so every blob reads either way.
//
// An opened blob's plaintext reaches its sink before the tag is checked at
// the end: the sink must keep it where nobody sees it (a private temporary
// file) and may publish it only once open_blob_stream has succeeded.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "vault/objects/stage1_blob.hpp"

namespace qs {

// The piece every read, seal and write handles at once.
inline constexpr std::size_t kBlobStreamPiece = std::size_t{1} << 20;

struct BlobStreamError {
  enum class Step : std::uint8_t {
    Input,   // reading the plaintext, or the blob file
    Crypto,  // the seal, a blob that does not open, a head that does not parse
    Output,  // the sink
  };
  Step step = Step::Crypto;
  std::string text;

  BlobStreamError(Step s, std::string t) : step(s), text(std::move(t)) {}
  // What the block pipeline makes of a stage that threw.
  explicit BlobStreamError(std::string t) : text(std::move(t)) {}
};

// Takes the next bytes of the output, in order.
using BlobSink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

// A sink that writes to the descriptor; its failure is the system's text.
BlobSink fd_sink(int fd);
// The same for a file that is flushed once complete (start_writeback every
// few pieces), so that its flush does not wait for all of it.
BlobSink flushed_fd_sink(int fd);

// Reads head.payload_len bytes of plaintext from the descriptor's current
// position and hands the blob file's bytes to `out`: the 64-byte head, the
// ciphertext, the tag. The file must end there: a file that is shorter or
// longer than payload_len fails at Input ("failed to fill whole buffer", "file
// changed while it was read"). Crypto: "blob encrypt failed".
std::expected<void, BlobStreamError> seal_blob_stream(std::span<const std::uint8_t> payload_key, const KeyUid& key_uid,
                                                      const BlobHead& head, int plaintext_fd, const BlobSink& out);

// Reads the head of a blob file (from offset 0): the texts of
// parse_blob_object at Crypto, a read error at Input.
std::expected<BlobHead, BlobStreamError> read_blob_head_fd(int blob_fd);

// Opens the whole blob file behind the descriptor (read from offset 0, its
// position untouched) and hands its plaintext to `out`. Returns the head.
// Crypto texts, as decrypt_blob gives them: the head's parse texts, "blob
// decrypt failed (wrong key/nonce/aad or tampered)", "blob plaintext length
// mismatch".
std::expected<BlobHead, BlobStreamError> open_blob_stream(std::span<const std::uint8_t> payload_key,
                                                          const KeyUid& key_uid, int blob_fd, const BlobSink& out);

// A blob file's tag checked without decrypting it: only the Poly1305 half of
// the opening runs over the ciphertext, read in pieces through `buffer`
// (kBlobStreamPiece bytes unless given). Returns the head and the tag, which
// with the nonce tell two copies of one blob apart. The texts of
// open_blob_stream.
struct AuthenticatedBlob {
  BlobHead head;
  std::array<std::uint8_t, kXChaChaTagBytes> tag{};
};
std::expected<AuthenticatedBlob, BlobStreamError> authenticate_blob_fd(std::span<const std::uint8_t> payload_key,
                                                                       const KeyUid& key_uid, int blob_fd,
                                                                       std::vector<std::uint8_t>& buffer);

}  // namespace qs
