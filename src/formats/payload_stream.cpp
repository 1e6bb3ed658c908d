#include "formats/payload_stream.hpp"

#include <algorithm>

#include "base/le_bytes.hpp"
#include "crypto/labels.hpp"
#include "crypto/xchacha20poly1305.hpp"
#include "formats/block_pipeline.hpp"
#include "formats/format_texts.hpp"

namespace qs {

static_assert(labels::kPayloadChunk.size() == kChunkLabelLen);
static_assert(kChunkTagLen == kXChaChaTagBytes);
static_assert(kPayloadNoncePrefixLen + 8 == kXChaChaNonceBytes);

namespace {

// One work thread's cipher context, with the nonce and associated data that
// it rewrites in place chunk by chunk.
class ChunkCipher {
 public:
  ChunkCipher(XChaCha20Poly1305 aead, std::span<const std::uint8_t, kPayloadNoncePrefixLen> prefix,
              std::span<const std::uint8_t> payload_ad)
      : aead_(std::move(aead)), aad_(chunk_aad(payload_ad, 0, 0)) {
    std::copy(prefix.begin(), prefix.end(), nonce_.begin());
  }
  ~ChunkCipher() { secure_zero(nonce_); }
  ChunkCipher(ChunkCipher&&) = default;
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;

  // Seals `len` bytes at the start of `buf` in place (the tag behind them),
  // or opens `len` bytes and their tag, as chunk `index`.
  IoResult<void> seal(std::uint64_t index, std::span<std::uint8_t> buf, std::size_t len) {
    set_chunk(index, len);
    return aead_.seal(nonce_, aad_, buf.first(len), buf.first(len + kChunkTagLen));
  }
  IoResult<void> open(std::uint64_t index, std::span<std::uint8_t> buf, std::size_t len) {
    set_chunk(index, len);
    return aead_.open(nonce_, aad_, buf.first(len + kChunkTagLen), buf.first(len));
  }

 private:
  void set_chunk(std::uint64_t index, std::size_t len) {
    put_u64le(nonce_, kPayloadNoncePrefixLen, index);
    put_u64le(aad_, aad_.size() - kChunkAadTrailerLen, index);
    put_u32le(aad_, aad_.size() - 4, static_cast<std::uint32_t>(len));
  }
  XChaCha20Poly1305 aead_;
  XChaChaNonce nonce_{};
  std::vector<std::uint8_t> aad_;
};

// How many bytes a chunk of the remaining stream holds.
std::size_t next_chunk(std::uint64_t remaining, std::uint32_t chunk_size) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk_size));
}

// One buffer per chunk in flight: the largest chunk and its tag.
std::size_t chunk_capacity(std::uint64_t plaintext_len, std::uint32_t chunk_size) {
  return next_chunk(plaintext_len, chunk_size) + kChunkTagLen;
}

// What differs between sealing and opening: the direction and the texts.
struct Direction {
  bool seal;
  std::string_view read_step;
  std::string_view early_end;
  std::string_view cipher_failed;
  std::string_view write_step;
};

// Streams the chunks: the reader thread reads chunk after chunk (plaintext
// when sealing, plaintext and tag when opening), the work threads seal or
// open them in place, each with a cipher context of its own (a chunk's
// nonce and associated data depend on its index alone), and the writer
// thread writes them in order.
std::expected<void, std::string> run_chunks(const Direction& d, std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t, kPayloadNoncePrefixLen> nonce_prefix,
                                            std::span<const std::uint8_t> payload_ad, std::uint32_t chunk_size,
                                            std::uint64_t plaintext_len, ByteSource& input, ByteSink& output) {
  if (chunk_size == 0) return std::unexpected(std::string(kChunkSizeZero));
  if (plaintext_len == 0) return {};
  const std::uint64_t chunks = plaintext_len / chunk_size + (plaintext_len % chunk_size != 0);
  const std::size_t workers = pipeline_workers(chunks, true);
  std::vector<ChunkCipher> ciphers;
  ciphers.reserve(std::max<std::size_t>(workers, 1));
  while (ciphers.size() < ciphers.capacity()) {
    auto aead = XChaCha20Poly1305::create(key);
    if (!aead) return std::unexpected(std::string(d.cipher_failed));
    ciphers.emplace_back(std::move(*aead), nonce_prefix, payload_ad);
  }
  std::uint64_t remaining = plaintext_len;
  const std::size_t stored_extra = d.seal ? 0 : kChunkTagLen;  // what is read beyond the plaintext

  auto fill = [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
    const std::size_t len = next_chunk(remaining, chunk_size);
    if (len == 0) return 0;
    auto got = read_up_to(input, buf.first(len + stored_extra));
    if (!got) return std::unexpected(std::string(d.read_step) + got.error().text);
    if (*got < len + stored_extra) return std::unexpected(std::string(d.early_end));
    remaining -= len;
    return len + stored_extra;
  };
  auto work = [&](PipelineBlock block, std::span<std::uint8_t> buf,
                  std::size_t in_len) -> std::expected<std::size_t, std::string> {
    const std::size_t len = in_len - stored_extra;
    ChunkCipher& cipher = ciphers[block.worker];
    auto ok = d.seal ? cipher.seal(block.index, buf, len) : cipher.open(block.index, buf, len);
    if (!ok) return std::unexpected(std::string(d.cipher_failed));
    return d.seal ? len + kChunkTagLen : len;
  };
  auto drain = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
    if (auto ok = output.write_all(bytes); !ok) return std::unexpected(std::string(d.write_step) + ok.error().text);
    return {};
  };
  return run_block_pipeline<std::string>(chunk_capacity(plaintext_len, chunk_size), workers, fill, work, drain);
}

}  // namespace

std::vector<std::uint8_t> chunk_aad(std::span<const std::uint8_t> payload_ad, std::uint64_t index,
                                    std::uint32_t chunk_len) {
  std::vector<std::uint8_t> ad(kChunkLabelLen + payload_ad.size() + kChunkAadTrailerLen);
  const auto label = labels::bytes(labels::kPayloadChunk);
  std::copy(label.begin(), label.end(), ad.begin());
  std::copy(payload_ad.begin(), payload_ad.end(), ad.begin() + kChunkLabelLen);
  put_u64le(ad, kChunkLabelLen + payload_ad.size(), index);
  put_u32le(ad, kChunkLabelLen + payload_ad.size() + 8, chunk_len);
  return ad;
}

std::optional<std::uint64_t> payload_stored_len(std::uint64_t plaintext_len, std::uint32_t chunk_size) {
  if (chunk_size == 0) return std::nullopt;
  const std::uint64_t chunks = plaintext_len / chunk_size + (plaintext_len % chunk_size != 0);
  std::uint64_t tags = 0, total = 0;
  if (__builtin_mul_overflow(chunks, kChunkTagLen, &tags) || __builtin_add_overflow(plaintext_len, tags, &total))
    return std::nullopt;
  return total;
}

std::expected<void, std::string> encrypt_payload_chunks(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t, kPayloadNoncePrefixLen> nonce_prefix,
    std::span<const std::uint8_t> payload_ad, std::uint32_t chunk_size, std::uint64_t plaintext_len, ByteSource& input,
    ByteSink& output) {
  static constexpr Direction kSeal{true, "read input: ", "unexpected EOF in plaintext payload",
                                   "payload encrypt failed", "write ciphertext: "};
  return run_chunks(kSeal, key, nonce_prefix, payload_ad, chunk_size, plaintext_len, input, output);
}

std::expected<void, std::string> decrypt_payload_chunks(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t, kPayloadNoncePrefixLen> nonce_prefix,
    std::span<const std::uint8_t> payload_ad, std::uint32_t chunk_size, std::uint64_t plaintext_len, ByteSource& input,
    ByteSink& output) {
  static constexpr Direction kOpen{false, "read ciphertext: ", "unexpected EOF in ciphertext payload",
                                   "payload decrypt failed (wrong key/nonce/aad or tampered)", "write plaintext: "};
  return run_chunks(kOpen, key, nonce_prefix, payload_ad, chunk_size, plaintext_len, input, output);
}

}  // namespace qs
