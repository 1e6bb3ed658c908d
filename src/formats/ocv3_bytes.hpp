#pragma once
// The bytes of an OCV3 file, apart from any file handling (formats/ocv3.hpp):
//   0    prefix (40 bytes, magic "OCV3", version 1)
//   40   header block: the AES-SIV seal of the 256-byte HeaderV3 (272 bytes)
//   312  payload: the chunks of the chunked AEAD payload, 1 MiB each.
// The file key comes from a 64-byte pad slice at key-file offset 128 +
// slice_offset. The header binds the digest of the file's name token, or,
// with flag bit 0, of its plain name.
//
// The readers take an open descriptor and read from offset 0 whatever its
// position, so every step sees the same file; the payload streams through
// a source and a sink of the caller's.

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "base/secret_bytes.hpp"
#include "formats/byte_stream.hpp"
#include "formats/display_name.hpp"
#include "formats/file_prefix.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"

namespace qs {

inline constexpr std::size_t kHeaderV3Len = 256;
inline constexpr std::size_t kHeaderV3BlockLen = 272;
inline constexpr std::uint64_t kOcv3PayloadOffset = 312;
static_assert(kFilePrefixLen + kHeaderV3BlockLen == kOcv3PayloadOffset);
inline constexpr std::uint8_t kHeaderV3Version = 1;
inline constexpr std::uint32_t kOcv3ChunkSize = 1u << 20;
inline constexpr std::uint16_t kOcv3SliceLen = 64;
inline constexpr std::uint32_t kOcv3FlagPlainName = 1;
inline constexpr std::size_t kOcv3PayloadAadLen = 98;
inline constexpr std::size_t kOcv3FileKeyInfoLen = 54;
inline constexpr std::size_t kOcv3FileKeyLen = 32;

using PrefixV3 = FilePrefix;
using HeaderBlockV3 = std::array<std::uint8_t, kHeaderV3BlockLen>;

// The plaintext of the header block. Reserved regions are kept as read.
struct HeaderV3 {
  std::uint8_t version = kHeaderV3Version;
  std::array<std::uint8_t, 3> reserved_1{};  // bytes 1..3
  KeyUid key_uid{};
  std::uint64_t file_object_id = 0;
  std::uint64_t header_reserved = 0;
  std::uint32_t flags = 0;
  std::uint32_t chunk_size = kOcv3ChunkSize;
  std::uint64_t plaintext_len = 0;
  std::uint64_t slice_offset = 0;  // pad offset; the slice is at key-file offset 128 + slice_offset
  std::uint16_t slice_len = kOcv3SliceLen;
  std::array<std::uint8_t, 6> reserved_2{};  // bytes 62..67
  std::array<std::uint8_t, 16> nonce_prefix{};
  std::array<std::uint8_t, 32> binding_hash{};
  std::uint16_t name_len = 0;
  std::array<std::uint8_t, kHeaderNameLen> name{};
  std::array<std::uint8_t, 18> reserved_3{};  // bytes 238..255

  HeaderV3() = default;
  HeaderV3(const HeaderV3&) = default;
  HeaderV3& operator=(const HeaderV3&) = default;
  ~HeaderV3();
  bool plain_name() const { return (flags & kOcv3FlagPlainName) != 0; }
};

std::array<std::uint8_t, kHeaderV3Len> serialize_header_v3(const HeaderV3& header);
HeaderV3 parse_header_v3(std::span<const std::uint8_t, kHeaderV3Len> bytes);

struct Ocv3HeaderInfo {
  KeyUid key_uid{};
  std::uint64_t prefix_reserved = 0;
  std::uint64_t file_object_id = 0;
  HeaderV3 header;
  std::uint64_t payload_offset = kOcv3PayloadOffset;
};

// "bad magic for OCV3", "unsupported OCV3 version {}".
std::expected<PrefixV3, std::string> check_ocv3_magic_version(std::span<const std::uint8_t, kFilePrefixLen> bytes);

// "SIV header encrypt (OCV3): {}".
std::expected<std::vector<std::uint8_t>, std::string> seal_header_v3(const HeaderV3& header, const IntegrityKeys& keys,
                                                                     std::span<const std::uint8_t> ad);
// "SIV header decrypt (OCV3): {}", "HeaderV3 wrong size: expected 256 got {}",
// "unsupported HeaderV3 version {}".
std::expected<HeaderV3, std::string> open_header_v3(std::span<const std::uint8_t> block, const IntegrityKeys& keys,
                                                    std::span<const std::uint8_t> ad);

// The header block of an open file as stored: "read header_block: {}".
std::expected<HeaderBlockV3, std::string> read_header_block_v3(int fd);

// What an opened header must say of its file: the digest of the name token
// (or plain name) it is read under, "OCV3 token binding failed (filename
// token does not match header)"; the prefix's identity, "OCV3 header key_uid
// mismatch", "OCV3 header file_object_id mismatch".
std::expected<void, std::string> check_ocv3_binding(const HeaderV3& header, std::span<const std::uint8_t> token);
std::expected<void, std::string> check_ocv3_identity(const PrefixV3& prefix, const HeaderV3& header);

// The prefix and header of an open file, checked in this order: "stat OCV3:
// {}", "read prefix: {}", the prefix's texts, "read header_block: {}", the
// header's texts, the binding unless the header names a plain-name file (the
// token given, else the one of `name`'s stem: "encrypted file name not utf8",
// "decode token from name (required by OCV3 token binding): {}"), the
// identity, "truncated OCV3 file". Reads no payload.
std::expected<Ocv3HeaderInfo, std::string> read_ocv3_header(const IntegrityKeys& keys, int fd,
                                                            const std::filesystem::path& name,
                                                            const std::optional<std::vector<std::uint8_t>>& token);

// HKDF-SHA256 (no salt) of the slice under the file-key label and the file's identity.
SecretBytes derive_file_aead_key(std::span<const std::uint8_t> slice, const KeyUid& key_uid,
                                 std::uint64_t prefix_reserved, std::uint64_t file_object_id);
std::array<std::uint8_t, kOcv3PayloadAadLen> payload_aad(const KeyUid& key_uid, std::uint64_t prefix_reserved,
                                                         std::uint64_t file_object_id, const HeaderV3& header);

// The payload of an open file whose header was read: open() derives the file
// key from the key file's slice (its texts), checks the file's length
// against the header ("stat encrypted: {}", "chunk_size must be > 0", "OCV3
// file length mismatch (truncated or malformed)") and positions the file at
// the first chunk ("seek payload: {}"); read_into() then writes the plaintext,
// each chunk once it is authenticated (the chunk stream's texts).
class Ocv3PayloadReader {
 public:
  static std::expected<Ocv3PayloadReader, std::string> open(KeyFile& key, int fd, const Ocv3HeaderInfo& info);
  // The file as open() found it, for the refusal of an output that is this file.
  const struct stat& file_stat() const { return stat_; }
  std::expected<void, std::string> read_into(ByteSink& plaintext);

 private:
  Ocv3PayloadReader(int fd, const Ocv3HeaderInfo& info, SecretBytes file_key);

  int fd_;
  HeaderV3 header_;
  SecretBytes file_key_;
  std::array<std::uint8_t, kOcv3PayloadAadLen> aad_{};
  struct stat stat_ {};
};

// What a file is written from: prefix, sealed header block (a fresh nonce
// prefix), the file key of the slice at pad offset `slice_offset` and the
// payload's associated data. The header binds the token given, or, without
// one, the plain file name. seal() gives the header's texts, then the
// slice's.
class Ocv3Writer {
 public:
  static std::expected<Ocv3Writer, std::string> seal(const IntegrityKeys& keys, KeyFile& key, const NewSealedFile& file,
                                                     std::uint64_t slice_offset,
                                                     std::optional<std::span<const std::uint8_t>> token);
  // Prefix, header block and the chunks of exactly plaintext_len bytes of
  // the input: "write prefix: {}", "write header_block: {}", the chunk
  // stream's texts.
  std::expected<void, std::string> write(ByteSource& plaintext, ByteSink& out) const;

 private:
  Ocv3Writer() = default;

  std::array<std::uint8_t, kFilePrefixLen> prefix_{};
  std::vector<std::uint8_t> block_;
  HeaderV3 header_;
  SecretBytes file_key_;
  std::array<std::uint8_t, kOcv3PayloadAadLen> aad_{};
};

}  // namespace qs
