#include "key_pad/encrypted_pad.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/secret_bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/xchacha20poly1305.hpp"
#include "key_pad/pad_reader.hpp"

namespace qs {

namespace {

// Key files and their temporaries: new, private, never through a link.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
constexpr mode_t kKeyFileMode = 0600;

}  // namespace

PadSource pad_source_from_fd(int fd) {
  return [fd](std::span<std::uint8_t> out) { return read_exact(fd, out); };
}

PadSource random_pad_source() {
  return [](std::span<std::uint8_t> out) -> IoResult<void> {
    os_random(out);
    return {};
  };
}

IoResult<void> write_encrypted_pad(const std::filesystem::path& path, KeyHeader header, const NoncePrefix& nonce_prefix,
                                   std::uint32_t chunk_size, std::span<const std::uint8_t> fek,
                                   const PadSource& source) {
  if (chunk_size == 0) return io_fail(IoError::invalid_input("chunk_size must be > 0"));
  header.set_encryption(nonce_prefix, chunk_size);
  auto aead = XChaCha20Poly1305::create(fek);
  if (!aead) return io_fail(aead.error());
  auto fd = open_fd(to_long_path(path), kCreateFlags, kKeyFileMode);
  if (!fd) return io_fail(fd.error());
  if (auto r = write_all(fd->get(), build_key_header(header)); !r) return r;

  // One chunk's plaintext, sealed in place into the same buffer.
  const std::uint64_t largest = std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk_size, header.key_len));
  SecretBytes chunk(static_cast<std::size_t>(largest) + kPadChunkTagLen);
  std::uint64_t index = 0;
  std::size_t len = 0;
  for (std::uint64_t done = 0; done < header.key_len; done += len, ++index) {
    len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, header.key_len - done));
    const auto plain = chunk.span().first(len);
    if (auto r = source(plain); !r) return r;
    const auto sealed = chunk.span().first(len + kPadChunkTagLen);
    const PadChunkAad ad = pad_chunk_aad(header, index, static_cast<std::uint32_t>(len));
    if (!aead->seal(pad_chunk_nonce(header, index), ad, plain, sealed))
      return io_fail(IoError::invalid_data("pad chunk encrypt failed"));
    if (auto r = write_all(fd->get(), sealed); !r) return r;
  }
  (void)::fsync(fd->get());  // best effort: a failed flush is not reported
  return fd->close();
}

}  // namespace qs
