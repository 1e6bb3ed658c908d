#pragma once
// The 128-byte header of a key file: "OTPK", version, role, the pad's uid and
// names, its length, the encryption block of an encrypted pad, and an FNV-1a
// checksum.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>

#include "base/hex.hpp"
#include "base/io_error.hpp"
#include "base/text.hpp"

namespace qs {

inline constexpr std::size_t kKeyHeaderLen = 128;
inline constexpr std::size_t kKeyChecksumOffset = 124;
inline constexpr std::size_t kEncBlockOffset = 48;
inline constexpr std::size_t kEncBlockLen = 76;
static_assert(kEncBlockOffset + kEncBlockLen == kKeyChecksumOffset);
static_assert(kKeyChecksumOffset + 4 == kKeyHeaderLen);

inline constexpr std::uint8_t kKeyVersion = 1;
inline constexpr std::uint8_t kRoleMaster = 1;
inline constexpr std::uint8_t kRoleSlave = 2;

// Encryption block fields, as offsets inside the whole header.
inline constexpr std::size_t kEncMarkerOffset = 48;
inline constexpr std::size_t kEncVersionOffset = 56;
inline constexpr std::size_t kEncChunkSizeOffset = 60;
inline constexpr std::size_t kEncNoncePrefixOffset = 64;
inline constexpr std::size_t kNoncePrefixLen = 16;
static_assert(kEncNoncePrefixOffset + kNoncePrefixLen + 44 == kKeyChecksumOffset);
inline constexpr std::uint32_t kPadEncVersion = 1;
inline constexpr std::uint32_t kPadChunkSize = 1u << 20;

// The last pad bytes of every key file, from which every integrity, catalogue
// and second-factor key is derived; pad ranges handed out for XOR and random
// slices never reach them.
inline constexpr std::uint64_t kReservedTailLen = 4096;
// What reservations may hand out of a pad of key_len bytes.
constexpr std::uint64_t usable_pad_len(std::uint64_t key_len) {
  return key_len > kReservedTailLen ? key_len - kReservedTailLen : 0;
}

using EncBlock = std::array<std::uint8_t, kEncBlockLen>;
using NoncePrefix = std::array<std::uint8_t, kNoncePrefixLen>;

struct KeyHeader {
  KeyUid key_uid{};
  Name8 key_name{};
  Name8 dongle_name{};
  std::uint64_t key_len = 0;
  EncBlock enc_block{};  // header bytes 48..123, kept verbatim
  std::uint8_t version = kKeyVersion;
  std::uint8_t role = kRoleMaster;

  // Marker "QSPADENC", enc_version 1 and a non-zero chunk size, together.
  bool is_encrypted() const;
  std::uint32_t chunk_size() const;
  NoncePrefix nonce_prefix() const;
  // Replaces the block with that of a new encrypted pad.
  void set_encryption(const NoncePrefix& nonce_prefix, std::uint32_t chunk_size);
  std::uint64_t logical_len() const { return kKeyHeaderLen + key_len; }
};

// The parse error of the key-file header, and of the 96-byte log header.
struct KeyHeaderError {
  struct Io {
    std::string text;
  };
  struct BadMagic {
    std::string expected;
  };
  struct BadVersion {
    std::uint8_t found;
  };
  struct BadRole {
    std::uint8_t found;
  };
  struct BadChecksum {
    std::uint32_t expected;
    std::uint32_t found;
  };
  struct WrongSize {
    std::uint64_t expected;
    std::uint64_t found;
  };
  std::variant<Io, BadMagic, BadVersion, BadRole, BadChecksum, WrongSize> v;

  // "io error: ...", "bad magic: expected OTPK", "checksum mismatch expected=1 found=2", ...
  std::string display() const;
  // Io("..."), BadMagic("OTPK"), BadChecksum { expected: 1, found: 2 }, ...
  std::string debug() const;
  bool is_checksum() const { return std::holds_alternative<BadChecksum>(v); }
};

template <class T>
using KeyHeaderResult = std::expected<T, KeyHeaderError>;

KeyHeaderResult<KeyHeader> parse_key_header(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, kKeyHeaderLen> build_key_header(const KeyHeader& h);
// Reads exactly 128 bytes at the descriptor's position (which then stands at 128 past it).
KeyHeaderResult<KeyHeader> read_key_header(int fd);

enum class KeyRole : std::uint8_t { Master, Slave };

struct KeySummary {
  KeyUid key_uid{};
  std::uint64_t key_len = 0;
  Name8 key_name{};
  Name8 dongle_name{};
  KeyRole role = KeyRole::Master;
  std::uint8_t role_byte = kRoleMaster;
};

// The fields of a parsed header that the scan and the commands report.
KeySummary summary_of(const KeyHeader& h);

// Opens, reads and closes the file; a header error is invalid data "key: <display>".
IoResult<KeySummary> read_key_summary_at(const std::filesystem::path& path);

}  // namespace qs
