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
#include "key_pad/key_header.hpp"

namespace qs {

inline constexpr std::size_t kPadTailLen = 32;
inline constexpr std::size_t kPadSliceLen = 64;
inline constexpr std::size_t kPadChunkTagLen = 16;
// The associated data of one pad chunk.
inline constexpr std::size_t kPadChunkAadLen = 78;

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
  bool encrypted() const { return fek_.has_value(); }

 private:
  friend IoResult<PadReader> open_pad_file(const std::filesystem::path& path);
  PadReader(UniqueFd fd, KeyHeader header, std::uint64_t end);
  IoResult<std::uint64_t> seek_abs(std::uint64_t position);
  IoResult<void> load_chunk(std::uint64_t index);

  UniqueFd fd_;
  KeyHeader header_;
  std::uint64_t pos_ = 0;
  std::uint64_t end_ = 0;
  // Encrypted form only.
  std::optional<SecretBytes> fek_;
  std::optional<std::uint64_t> cached_index_;
  SecretBytes cache_;
  std::size_t cached_len_ = 0;
};

// Opens a key file for logical reading; an encrypted pad needs this machine's
// pad file key ("FEK_MISSING_FOR_THIS_MACHINE: <cause>", kind not found).
IoResult<PadReader> open_pad_file(const std::filesystem::path& path);

// The last 32 bytes of the logical key file.
std::expected<SecretBytes, std::string> read_pad_tail32(const std::filesystem::path& path);
// 64 bytes at logical offset base + offset.
std::expected<SecretBytes, std::string> read_pad_slice64(const std::filesystem::path& path, std::uint64_t base,
                                                         std::uint64_t offset);
// A uniformly drawn payload offset whose 64-byte slice ends before the reserved tail.
std::expected<std::uint64_t, std::string> random_slice_offset(std::uint64_t key_len);

// The error of the pad-range code that XORs data with a pad range.
struct PadError {
  struct Io { IoError error; };
  struct PadTooShort { std::uint64_t available; std::uint64_t needed; };
  struct RangeOverflow {};
  struct CorruptHeader {};
  std::variant<Io, PadTooShort, RangeOverflow, CorruptHeader> v;

  // "io error: ...", "pad too short: available=1 needed=2", "range overflow",
  // "corrupt/invalid header".
  std::string display() const;
};

}  // namespace qs
