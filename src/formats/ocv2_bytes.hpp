#pragma once
// The bytes of an OCV2 file, apart from any file handling (formats/ocv2.hpp):
//   0        prefix (40 bytes, magic "OCV2", version 1)
//   40       header block: the AES-SIV seal of the 192-byte HeaderV2 (208 bytes)
//   248      payload: the plaintext XOR the reserved pad range (S bytes)
//   248 + S  tag: HMAC-SHA256 under the file MAC key of prefix, header
//            block, payload and then the name token's bytes, which the file
//            does not store (a reader takes them from the file's name).
// A file is S + 280 bytes long. Readers verify the tag over the whole file
// before they open the header or decrypt anything.
//
// The readers take an open descriptor; the writer writes to a sink of the
// caller's, reading the pad and the plaintext from sources of the caller's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "formats/byte_stream.hpp"
#include "formats/display_name.hpp"
#include "formats/file_prefix.hpp"
#include "key_pad/integrity_keys.hpp"

namespace qs {

inline constexpr std::size_t kHeaderV2Len = 192;
inline constexpr std::size_t kHeaderV2BlockLen = 208;
inline constexpr std::uint64_t kOcv2PayloadOffset = 248;
inline constexpr std::size_t kOcv2TagLen = 32;
inline constexpr std::uint64_t kOcv2Overhead = 280;
static_assert(kFilePrefixLen + kHeaderV2BlockLen == kOcv2PayloadOffset);
static_assert(kOcv2PayloadOffset + kOcv2TagLen == kOcv2Overhead);
inline constexpr std::uint8_t kHeaderV2Version = 2;
inline constexpr std::uint32_t kOcv2FlagAlways = 1;
inline constexpr std::uint32_t kOcv2FlagHasName = 4;
// The tag pass reads the payload in pieces of at most this many bytes.
inline constexpr std::size_t kOcv2MacPieceLen = 1024 * 1024;

using PrefixV2 = FilePrefix;

struct HeaderV2 {
  std::uint8_t header_version = kHeaderV2Version;
  std::array<std::uint8_t, 3> reserved_1{};  // bytes 1..3
  KeyUid key_uid{};
  std::uint64_t file_object_id = 0;
  std::uint64_t pad_offset = 0;  // absolute key-file offset of the first pad byte
  std::uint64_t plaintext_len = 0;
  std::uint32_t flags = kOcv2FlagAlways;
  std::uint16_t name_len = 0;
  std::array<std::uint8_t, kHeaderNameLen> name{};
  std::uint64_t header_reserved = 0;
  std::array<std::uint8_t, 14> reserved_2{};  // bytes 178..191
};

std::array<std::uint8_t, kHeaderV2Len> serialize_header_v2(const HeaderV2& header);
HeaderV2 parse_header_v2(std::span<const std::uint8_t, kHeaderV2Len> bytes);

// "PrefixV2 wrong size: expected 40 got {}", "bad magic for V2",
// "unsupported V2 version {}".
std::expected<PrefixV2, std::string> parse_prefix_v2(std::span<const std::uint8_t> bytes);

// "SIV header encrypt: {}".
std::expected<std::vector<std::uint8_t>, std::string> seal_header_v2(const HeaderV2& header, const IntegrityKeys& keys,
                                                                     std::span<const std::uint8_t> ad);
// "SIV header decrypt: {}", "HeaderV2 wrong size: expected 192 got {}",
// "unsupported header_version {}" (1 and 2 are read).
std::expected<HeaderV2, std::string> open_header_v2(std::span<const std::uint8_t> block, const IntegrityKeys& keys,
                                                    std::span<const std::uint8_t> ad);

// The header block of an open file as stored: "read header_block: {}".
using HeaderBlockV2 = std::array<std::uint8_t, kHeaderV2BlockLen>;
std::expected<HeaderBlockV2, std::string> read_header_block_v2(int fd);

// A file whose tag held: its length then, and its opened header.
struct Ocv2Verified {
  std::uint64_t file_len = 0;
  HeaderV2 header;
};

// Verifies an open file (read from offset 0 on) against the token bytes:
// "encrypted metadata: {}", "seek prefix: {}", "read prefix: {}", the
// prefix's texts, "read header_block: {}", "truncated v2 file", "read
// payload for mac: {}", "short read in payload during mac verify", "read
// tag: {}", "integrity verification failed (HMAC)", then the header's texts
// and a header whose plaintext length is not the payload's.
std::expected<Ocv2Verified, std::string> verify_ocv2(const IntegrityKeys& keys, int fd,
                                                     std::span<const std::uint8_t> token);

// Decrypts an open file (read from offset 0 on) in one pass: its payload,
// XORed with the pad from the sealed header's pad_offset, goes to `plain`
// while the tag is computed over it, and is only to be kept (given a name)
// when this succeeds. The texts are verify_ocv2's, in its order, then
// "decrypt_stream: {}"; a failure before the tag is compared gives way to
// the verification's own when the file does not verify.
std::expected<Ocv2Verified, std::string> decrypt_ocv2_once(const IntegrityKeys& keys, int fd,
                                                           std::span<const std::uint8_t> token, BufferedPadReader& pad,
                                                           ByteSink& plain);

// What a file is written from: its prefix and sealed header block, whose
// payload starts at the absolute key-file offset `pad_offset` (the reserved
// range). seal() gives the header's text.
class Ocv2Writer {
 public:
  static std::expected<Ocv2Writer, std::string> seal(const IntegrityKeys& keys, const NewSealedFile& file,
                                                     std::uint64_t pad_offset);
  // Prefix, header block, exactly plaintext_len bytes of the input XOR the
  // pad from pad_offset on (the MAC fed with what is written), then the tag
  // over prefix, header block, payload and the token's bytes: "write prefix:
  // {}", "write header_block: {}", "encrypt_stream: {}" (also for an input
  // longer than the range), "write mac: {}".
  std::expected<void, std::string> write(std::span<const std::uint8_t> token, BufferedPadReader& pad,
                                         ByteSource& plaintext, ByteSink& out) const;

 private:
  explicit Ocv2Writer(const IntegrityKeys& keys) : keys_(&keys) {}

  const IntegrityKeys* keys_;
  std::array<std::uint8_t, kFilePrefixLen> prefix_{};
  std::vector<std::uint8_t> block_;
  HeaderV2 header_;
};

}  // namespace qs
