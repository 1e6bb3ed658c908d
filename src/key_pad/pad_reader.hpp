#pragma once
// Reading a key file through its logical view: the 128 header bytes followed
// by key_len pad bytes, whether the pad is stored plain or chunk-encrypted
// under this machine's pad file key.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"
#include "crypto/xchacha20poly1305.hpp"
#include "key_pad/key_header.hpp"
#include "platform/secret_store.hpp"

namespace qs {

inline constexpr std::size_t kPadTailLen = 32;
inline constexpr std::size_t kPadSliceLen = 64;
inline constexpr std::size_t kPadChunkTagLen = 16;
static_assert(kPadChunkTagLen == kXChaChaTagBytes);
// The associated data of one pad chunk: label, key_uid, key_len, chunk_size,
// chunk index, the chunk's plaintext length, key_name, dongle_name.
inline constexpr std::size_t kPadChunkAadLen = 78;
static_assert(22 + 16 + 8 + 4 + 8 + 4 + 8 + 8 == kPadChunkAadLen);
// The largest key_len whose logical length 128 + key_len fits in 64 bits.
inline constexpr std::uint64_t kMaxKeyLen = ~std::uint64_t{0} - kKeyHeaderLen;

using PadChunkAad = std::array<std::uint8_t, kPadChunkAadLen>;

// The nonce of chunk `index` of an encrypted pad: the header's nonce prefix,
// then the index as u64 little-endian.
XChaChaNonce pad_chunk_nonce(const KeyHeader& header, std::uint64_t index);
// The associated data of chunk `index`, which holds `len` plaintext bytes.
PadChunkAad pad_chunk_aad(const KeyHeader& header, std::uint64_t index, std::uint32_t len);

enum class SeekFrom : std::uint8_t { Start, End, Current };

class PadReader {
 public:
  PadReader(PadReader&&) noexcept;
  PadReader& operator=(PadReader&&) noexcept;
  ~PadReader();

  // Places up to buf.size() bytes at the current logical position; 0 means the
  // end (or an empty buffer). The encrypted form fills the buffer across the
  // header/payload and chunk boundaries in one call.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf);
  // Reads until the buffer is full; an early end is "failed to fill whole buffer".
  IoResult<void> read_exact(std::span<std::uint8_t> buf);
  // "invalid seek before start" (invalid input) below 0 or past 2^64 - 1.
  IoResult<std::uint64_t> seek(SeekFrom from, std::int64_t offset);
  IoResult<std::uint64_t> seek_to(std::uint64_t position) { return seek_abs(position); }

  std::uint64_t position() const { return pos_; }
  std::uint64_t logical_len() const { return end_; }
  const KeyHeader& header() const { return header_; }
  bool encrypted() const { return aead_.has_value(); }

 private:
  friend IoResult<PadReader> open_pad_reader(int fd, const KeyHeader& header, SecretStore& pad_keys);
  friend IoResult<PadReader> open_pad_file(const std::filesystem::path& path, SecretStore& pad_keys);
  PadReader(int fd, KeyHeader header, std::uint64_t end);
  IoResult<std::uint64_t> seek_abs(std::uint64_t position);
  IoResult<std::size_t> read_plain(std::span<std::uint8_t> buf);
  IoResult<std::size_t> read_encrypted(std::span<std::uint8_t> buf);
  IoResult<void> load_chunk(std::uint64_t index);

  // Every read is positioned (pread) on fd_, so the descriptor's own offset
  // never matters and its owner may share it. owned_ holds it when this
  // reader opened the file itself.
  int fd_ = -1;
  UniqueFd owned_;
  KeyHeader header_;
  std::uint64_t pos_ = 0;
  std::uint64_t end_ = 0;
  // Encrypted form only: the cipher under this pad's FEK (it holds the one
  // copy of the key, zeroed with it), and the one-chunk cache. A chunk's
  // sealed bytes are read into the cache and opened in place, so the
  // plaintext is its first cached_len_ bytes.
  std::optional<XChaCha20Poly1305> aead_;
  std::optional<std::uint64_t> cached_index_;
  SecretBytes cache_;
  std::size_t cached_len_ = 0;
};

// The key file is as long as its header says: plain, at least 128 + key_len
// ("key file truncated: physical_len={} logical_len={}"); encrypted, exactly
// its sealed length ("encrypted pad file length mismatch: expected={} got={}").
IoResult<void> check_key_file_length(int fd, const KeyHeader& header);

// A logical reader over an open key file whose header has been read: checks
// the file's length against the header; an encrypted pad needs this machine's
// pad file key, read from the store once ("FEK_MISSING_FOR_THIS_MACHINE:
// <cause>", kind not found). The descriptor stays the caller's and must
// outlive the reader. A command reads its key file through its KeyFile
// (key_pad/key_file.hpp), which holds one such reader.
IoResult<PadReader> open_pad_reader(int fd, const KeyHeader& header, SecretStore& pad_keys);
// Opens a key file, reads its header ("key header: <debug form>") and opens
// a reader that owns the descriptor.
IoResult<PadReader> open_pad_file(const std::filesystem::path& path, SecretStore& pad_keys);
// A uniformly drawn payload offset whose 64-byte slice ends before the reserved tail.
std::expected<std::uint64_t, std::string> random_slice_offset(std::uint64_t key_len);

// The error of the pad-range code that XORs data with a pad range.
struct PadError {
  struct Io {
    IoError error;
  };
  struct PadTooShort {
    std::uint64_t available;
    std::uint64_t needed;
  };
  struct RangeOverflow {};
  struct CorruptHeader {};
  std::variant<Io, PadTooShort, RangeOverflow, CorruptHeader> v;

  // "io error: ...", "pad too short: available=1 needed=2", "range overflow",
  // "corrupt/invalid header".
  std::string display() const;
};

}  // namespace qs
