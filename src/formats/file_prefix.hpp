#pragma once
// The 40-byte plain prefix that opens OCV3 and OCV2 files:
//   0  magic (4), 4 version (1), 5 reserved (3, ignored when read),
//   8  key_uid (16), 24 prefix_reserved (u64 LE), 32 file_object_id (u64 LE).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/hex.hpp"

namespace qs {

inline constexpr std::size_t kFilePrefixLen = 40;
inline constexpr std::uint8_t kFilePrefixVersion = 1;
using FileMagic = std::array<std::uint8_t, 4>;
inline constexpr FileMagic kMagicOcv3 = {'O', 'C', 'V', '3'};
inline constexpr FileMagic kMagicOcv2 = {'O', 'C', 'V', '2'};

namespace prefix_at {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kVersion = 4;
inline constexpr std::size_t kReserved = 5;
inline constexpr std::size_t kKeyUid = 8;
inline constexpr std::size_t kPrefixReserved = 24;
inline constexpr std::size_t kFileObjectId = 32;
static_assert(kFileObjectId + 8 == kFilePrefixLen);
}  // namespace prefix_at

struct FilePrefix {
  FileMagic magic{};
  std::uint8_t version = kFilePrefixVersion;
  std::array<std::uint8_t, 3> reserved{};
  KeyUid key_uid{};
  std::uint64_t prefix_reserved = 0;
  std::uint64_t file_object_id = 0;
};

std::array<std::uint8_t, kFilePrefixLen> build_file_prefix(const FilePrefix& prefix);
// Every field as stored; callers check magic and version.
FilePrefix parse_file_prefix(std::span<const std::uint8_t, kFilePrefixLen> bytes);

// A new OCV3 or OCV2 file to be written: the input's file name (the display
// name its header stores), the plaintext's length, and the identity its
// prefix and header carry.
struct NewSealedFile {
  std::string_view file_name;
  std::uint64_t plaintext_len = 0;
  KeyUid key_uid{};
  std::uint64_t prefix_reserved = 0;
  std::uint64_t file_object_id = 0;
  std::uint64_t header_reserved = 0;
};

using FilePrefixBytes = std::array<std::uint8_t, kFilePrefixLen>;
// The prefix of an open file as stored, read at offset 0: "read prefix: {}".
std::expected<FilePrefixBytes, std::string> read_file_prefix(int fd);

}  // namespace qs
