/*
 * Seals a plaintext descriptor into a blob file's bytes, and opens or checks such a file, piece by
 * piece. Sealing and opening each hand three stages to the block pipeline: fill reads a piece,
 * work runs the cipher over it in place, drain passes it to the sink. The tag covers the whole
 * ciphertext, so it is made or checked after the last piece, when the sink already holds the
 * earlier output. Both directions build the associated data from the head and the key uid, so both
 * must be the same when a blob is opened.
 */
#include "vault/objects/blob_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/fd.hpp"
#include "base/secret_bytes.hpp"
#include "crypto/xchacha20poly1305.hpp"
#include "formats/block_pipeline.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace {

using Step = BlobStreamError::Step;

constexpr std::string_view kFileChanged = "file changed while it was read";
// The size of a blob file with an empty payload, and so the least a complete one can have.
constexpr std::uint64_t kSealedExtra = kBlobHeadLen + kXChaChaTagBytes;

std::unexpected<BlobStreamError> stream_fail(Step step, std::string text) {
  return std::unexpected(BlobStreamError(step, std::move(text)));
}

// Rounds up: 0 bytes give 0 pieces, 1 byte gives 1, and 1048577 bytes (one more than a piece) give
// 2.
std::uint64_t pieces_of(std::uint64_t len) { return (len + kBlobStreamPiece - 1) / kBlobStreamPiece; }

// A sink's failure as the stream's error.
std::expected<void, BlobStreamError> give(const BlobSink& out, std::span<const std::uint8_t> bytes) {
  if (auto ok = out(bytes); !ok) return stream_fail(Step::Output, std::move(ok.error()));
  return {};
}

}  // namespace

// The sink holds the descriptor's number, not its ownership: the caller keeps it open as long as
// the sink is in use.
BlobSink fd_sink(int fd) {
  return [fd](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
    if (auto ok = write_all(fd, bytes); !ok) return std::unexpected(ok.error().text);
    return {};
  };
}

BlobSink flushed_fd_sink(int fd) {
  // The write-behind state lives inside the lambda and changes with each call, hence mutable. Use
  // one sink for one file from its start, since a copy of the sink carries its own state.
  return [fd, behind = WriteBehind{}](std::span<const std::uint8_t> bytes) mutable -> std::expected<void, std::string> {
    if (auto ok = write_all(fd, bytes); !ok) return std::unexpected(ok.error().text);
    behind.wrote(fd, bytes.size());
    return {};
  };
}

std::expected<void, BlobStreamError> seal_blob_stream(std::span<const std::uint8_t> payload_key, const KeyUid& key_uid,
                                                      const BlobHead& head, int plaintext_fd, const BlobSink& out) {
  auto cipher = XChaChaStream::begin(XChaChaStream::Direction::Seal, payload_key, head.nonce, blob_aad(head, key_uid));
  if (!cipher) return stream_fail(Step::Crypto, std::string(kBlobSealFailed));
  (void)::posix_fadvise(plaintext_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto head_bytes = blob_head_bytes(head);
  // The head goes out before any plaintext is read, so a later failure leaves partial output in
  // the sink for the caller to discard.
  if (auto ok = give(out, head_bytes); !ok) return ok;

  std::uint64_t left = head.payload_len;
  auto fill = [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, BlobStreamError> {
    // Never asks for more than the head promised. A payload of 2621440 bytes is read as 1048576,
    // 1048576 and 524288 bytes; the next call finds nothing left and returns 0.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (want == 0) return 0;
    if (auto r = read_exact(plaintext_fd, buf.first(want)); !r) return stream_fail(Step::Input, r.error().text);
    left -= want;
    return want;
  };
  auto work = [&](PipelineBlock, std::span<std::uint8_t> buf,
                  std::size_t len) -> std::expected<std::size_t, BlobStreamError> {
    // One cipher state runs through all the pieces, so they must arrive here in file order; the
    // block's index is not used. The piece is overwritten with its ciphertext.
    if (!cipher->update(buf.first(len), buf.first(len))) return stream_fail(Step::Crypto, std::string(kBlobSealFailed));
    return len;
  };
  auto drain = [&](std::span<const std::uint8_t> bytes) { return give(out, bytes); };
  const std::uint64_t pieces = pieces_of(head.payload_len);
  // The buffer is no larger than the payload, and the lower bound of 1 keeps an empty payload from
  // asking for a zero-length buffer.
  if (auto ok =
          run_block_pipeline<BlobStreamError>(static_cast<std::size_t>(std::min<std::uint64_t>(
                                                  std::max<std::uint64_t>(head.payload_len, 1), kBlobStreamPiece)),
                                              pipeline_workers(pieces, false), fill, work, drain);
      !ok)
    return ok;

  // The plaintext must end where its length said: a file that grew while it
  // was read would otherwise be stored cut short without a word.
  std::array<std::uint8_t, 1> more{};
  auto extra = read_full(plaintext_fd, more);
  if (!extra) return stream_fail(Step::Input, extra.error().text);
  if (*extra != 0) return stream_fail(Step::Input, std::string(kFileChanged));

  // The tag depends on each byte passed to update, so it can be made only after the pipeline has
  // finished.
  auto tag = cipher->finish_seal();
  if (!tag) return stream_fail(Step::Crypto, std::string(kBlobSealFailed));
  return give(out, *tag);
}

std::expected<BlobHead, BlobStreamError> read_blob_head_fd(int blob_fd) {
  std::array<std::uint8_t, kBlobHeadLen> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // pread may return fewer bytes than asked, so the loop continues at the offset reached. An
    // interrupted call is repeated, and end of file leaves the loop with what there is.
    const ssize_t n = ::pread(blob_fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return stream_fail(Step::Input, errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Only the bytes really read are passed on, so a short file reaches the parser as short and not
  // padded with the array's zeros.
  auto parsed = parse_blob_object(std::span<const std::uint8_t>(bytes.data(), got));
  if (!parsed) return stream_fail(Step::Crypto, parsed.error());
  return parsed->head;
}

std::expected<BlobHead, BlobStreamError> open_blob_stream(std::span<const std::uint8_t> payload_key,
                                                          const KeyUid& key_uid, int blob_fd, const BlobSink& out) {
  auto head = read_blob_head_fd(blob_fd);
  if (!head) return std::unexpected(std::move(head.error()));
  auto size = fd_size(blob_fd);
  if (!size) return stream_fail(Step::Input, size.error().text);
  // Must come before the subtraction below, which is unsigned and would wrap to a huge length for
  // a smaller file.
  if (*size < kSealedExtra) return stream_fail(Step::Crypto, std::string(kBlobOpenFailed));
  const std::uint64_t ciphertext_len = *size - kSealedExtra;
  // Poly1305 over the ciphertext in order beside each read; the keystream
  // on every work thread, each block at its own offset.
  auto opener = XChaChaSplitOpen::begin(payload_key, head->nonce, blob_aad(*head, key_uid));
  if (!opener) return stream_fail(Step::Crypto, std::string(kBlobOpenFailed));
  (void)::posix_fadvise(blob_fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // The capacity is also the stride between blocks. For 3000000 bytes of ciphertext it is 1048576,
  // which makes three blocks, the last at offset 2097152 with 902848 bytes.
  const std::size_t capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(ciphertext_len, 1), kBlobStreamPiece));
  const std::size_t workers = pipeline_workers(pieces_of(ciphertext_len), true);
  // One slot per worker, filled at that worker's first block, so workers do not share a keystream.
  // There is at least one slot even if the worker count is 0.
  std::vector<std::optional<XChaChaKeystream>> keystreams(std::max<std::size_t>(workers, 1));
  std::uint64_t at = kBlobHeadLen;
  const std::uint64_t end = kBlobHeadLen + ciphertext_len;
  auto fill = [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, BlobStreamError> {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buf.size()));
    if (want == 0) return 0;
    if (auto r = pread_exact(blob_fd, buf.first(want), at); !r) return stream_fail(Step::Input, r.error().text);
    // The authenticator needs the ciphertext, so it runs here, before work decrypts the same
    // buffer in place.
    if (!opener->authenticate(buf.first(want))) return stream_fail(Step::Crypto, std::string(kBlobOpenFailed));
    at += want;
    return want;
  };
  auto work = [&](PipelineBlock block, std::span<std::uint8_t> buf,
                  std::size_t len) -> std::expected<std::size_t, BlobStreamError> {
    auto& keystream = keystreams[block.worker];
    if (!keystream) {
      auto made = opener->keystream();
      if (!made) return stream_fail(Step::Crypto, std::string(kBlobOpenFailed));
      keystream.emplace(std::move(*made));
    }
    // The offset counts from the start of the payload, not of the file. It holds because fill
    // makes each block but the last exactly `capacity` long.
    if (!keystream->apply_at(block.index * capacity, buf.first(len), buf.first(len)))
      return stream_fail(Step::Crypto, std::string(kBlobOpenFailed));
    return len;
  };
  auto drain = [&](std::span<const std::uint8_t> bytes) { return give(out, bytes); };
  if (auto ok = run_block_pipeline<BlobStreamError>(capacity, workers, fill, work, drain); !ok)
    return std::unexpected(std::move(ok.error()));

  std::array<std::uint8_t, kXChaChaTagBytes> tag{};
  if (auto r = pread_exact(blob_fd, tag, end); !r) return stream_fail(Step::Input, r.error().text);
  if (!opener->finish(tag)) return stream_fail(Step::Crypto, std::string(kBlobOpenFailed));
  // Compared after the tag, so a length mismatch is reported only for a blob that has
  // authenticated; a damaged one gives the open failure instead.
  if (ciphertext_len != head->payload_len) return stream_fail(Step::Crypto, std::string(kBlobLengthMismatch));
  return *head;
}

std::expected<AuthenticatedBlob, BlobStreamError> authenticate_blob_fd(std::span<const std::uint8_t> payload_key,
                                                                       const KeyUid& key_uid, int blob_fd,
                                                                       std::vector<std::uint8_t>& buffer) {
  auto head = read_blob_head_fd(blob_fd);
  if (!head) return std::unexpected(std::move(head.error()));
  auto size = fd_size(blob_fd);
  if (!size) return stream_fail(Step::Input, size.error().text);
  if (*size < kSealedExtra) return stream_fail(Step::Crypto, std::string(kBlobOpenFailed));
  // The ciphertext runs from the end of the head to here, and the tag fills the rest. The size
  // check above keeps this from falling below the head's length.
  const std::uint64_t end = *size - kXChaChaTagBytes;
  auto opener = XChaChaSplitOpen::begin(payload_key, head->nonce, blob_aad(*head, key_uid));
  if (!opener) return stream_fail(Step::Crypto, std::string(kBlobOpenFailed));
  (void)::posix_fadvise(blob_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A buffer that already has a size is used as it is and sets the piece length. Passing the same
  // one again spares the allocation for the next blob.
  if (buffer.empty()) buffer.resize(kBlobStreamPiece);
  for (std::uint64_t at = kBlobHeadLen; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, buffer.size()));
    const auto piece = std::span(buffer).first(want);
    if (auto r = pread_exact(blob_fd, piece, at); !r) return stream_fail(Step::Input, r.error().text);
    if (!opener->authenticate(piece)) return stream_fail(Step::Crypto, std::string(kBlobOpenFailed));
    at += want;
  }
  AuthenticatedBlob out{*head, {}};
  if (auto r = pread_exact(blob_fd, out.tag, end); !r) return stream_fail(Step::Input, r.error().text);
  if (!opener->finish(out.tag)) return stream_fail(Step::Crypto, std::string(kBlobOpenFailed));
  if (end - kBlobHeadLen != head->payload_len) return stream_fail(Step::Crypto, std::string(kBlobLengthMismatch));
  return out;
}

}  // namespace qs
