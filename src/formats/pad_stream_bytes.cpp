/*
 * Converts OTP1 and ORVN headers between raw bytes and structs, and rejects bytes that fail the
 * format checks. OTP1 goes both ways through one shared field list, and its two readers differ
 * only in where the bytes come from before they meet in parse_otp_bytes. ORVN is only read, field
 * by field, with its own error type. Both checksums are FNV-1a over everything before the checksum
 * field, which detects damage but authenticates nothing.
 */
#include "formats/pad_stream_bytes.hpp"

#include "base/byte_fields.hpp"
#include "base/fd.hpp"
#include "base/fnv1a.hpp"
#include "base/le_bytes.hpp"

namespace qs {

namespace {

namespace otp_at {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kVersion = 4;
constexpr std::size_t kReserved = 5;
constexpr std::size_t kKeyUid = 8;
constexpr std::size_t kPadOffset = 24;
constexpr std::size_t kDataLength = 32;
// The last fields must end exactly at the header's end: 32 + 8 = 40 for the checksum, then 40 + 4
// = 44.
static_assert(kDataLength + 8 == kOtpChecksumOffset);
static_assert(kOtpChecksumOffset + 4 == kOtpStreamHeaderLen);
}  // namespace otp_at

namespace orvn_at {
constexpr std::size_t kVersion = 4;
constexpr std::size_t kKeyUid = 8;
constexpr std::size_t kFileId = 24;
constexpr std::size_t kFileSize = 32;
constexpr std::size_t kFileStart = 40;
constexpr std::size_t kFileEnd = 48;
static_assert(kOrvnChecksumOffset + 4 == kOrvnHeaderLen);
}  // namespace orvn_at

// Reading and writing both walk this list, so an offset changed here changes for both. H is
// deduced, which lets the same body take a const header when serialising and a mutable one when
// parsing.
template <class H, class F>
void otp_header_fields(H& h, F&& f) {
  f(otp_at::kMagic, h.magic);
  f(otp_at::kVersion, h.version);
  f(otp_at::kReserved, h.reserved);
  f(otp_at::kKeyUid, h.key_uid);
  f(otp_at::kPadOffset, h.pad_offset);
  f(otp_at::kDataLength, h.data_length);
  f(kOtpChecksumOffset, h.checksum);
}

IoResult<OtpStreamHeader> parse_otp_bytes(std::span<const std::uint8_t, kOtpStreamHeaderLen> b) {
  const auto h = read_fields<OtpStreamHeader>(b, [](auto& r, auto&& f) { otp_header_fields(r, f); });
  // The magic is tested first so that a file of another kind is reported as such and not as a
  // damaged header. The checksum comes last and covers the raw bytes as read, not the parsed
  // fields.
  if (h.magic != kMagicOtp1) return io_fail(IoError::invalid_data("bad magic"));
  if (h.version != kOtpStreamVersion) return io_fail(IoError::invalid_data("unsupported version"));
  if (h.reserved != std::array<std::uint8_t, 3>{}) return io_fail(IoError::invalid_data("reserved bytes not zero"));
  if (fnv1a32(b.first(kOtpChecksumOffset)) != h.checksum)
    return io_fail(IoError::invalid_data("header checksum mismatch"));
  return h;
}

}  // namespace

OtpStreamHeader OtpStreamHeader::make(const KeyUid& key_uid, std::uint64_t pad_offset, std::uint64_t data_length) {
  OtpStreamHeader h;
  h.key_uid = key_uid;
  h.pad_offset = pad_offset;
  h.data_length = data_length;
  // The checksum is still 0 in this first serialisation. That does no harm, because only bytes
  // 0..39 are hashed and the checksum sits at 40..43.
  const auto bytes = serialize_otp_stream_header(h);
  h.checksum = fnv1a32(std::span(bytes).first(kOtpChecksumOffset));
  return h;
}

std::array<std::uint8_t, kOtpStreamHeaderLen> serialize_otp_stream_header(const OtpStreamHeader& h) {
  return write_fields<kOtpStreamHeaderLen>(h, [](auto& r, auto&& f) { otp_header_fields(r, f); });
}

IoResult<void> write_otp_stream_header(const OtpStreamHeader& header, ByteSink& out) {
  return out.write_all(serialize_otp_stream_header(header));
}

IoResult<OtpStreamHeader> parse_otp_stream_header(ByteSource& in) {
  std::array<std::uint8_t, kOtpStreamHeaderLen> b{};
  if (auto ok = read_exact(in, b); !ok) return io_fail(ok.error());
  return parse_otp_bytes(b);
}

IoResult<OtpStreamHeader> read_otp_stream_header(int fd) {
  std::array<std::uint8_t, kOtpStreamHeaderLen> b{};
  if (auto ok = read_exact(fd, b); !ok) return io_fail(ok.error());
  return parse_otp_bytes(b);
}

KeyHeaderResult<OrvnHeader> read_orvn_header(int fd) {
  std::array<std::uint8_t, kOrvnHeaderLen> b{};
  if (auto ok = read_exact(fd, b); !ok) return std::unexpected(KeyHeaderError{KeyHeaderError::Io{ok.error().text}});
  FileMagic magic{};
  get_field(b, 0, magic);
  if (magic != kMagicOrvn) return std::unexpected(KeyHeaderError{KeyHeaderError::BadMagic{"ORVN"}});
  if (b[orvn_at::kVersion] != kOrvnVersion)
    return std::unexpected(KeyHeaderError{KeyHeaderError::BadVersion{b[orvn_at::kVersion]}});
  // The hash also covers bytes 56..91, which no field here names, so a change in them is rejected
  // too.
  const std::uint32_t computed = fnv1a32(std::span(b).first(kOrvnChecksumOffset));
  const std::uint32_t stored = get_u32le(b, kOrvnChecksumOffset);
  if (computed != stored) return std::unexpected(KeyHeaderError{KeyHeaderError::BadChecksum{computed, stored}});
  // A matching checksum says nothing about whether the numbers are sensible: decrypt_orvn_payload
  // still has to check file_start and file_size for overflow and against the key's length.
  OrvnHeader h;
  get_field(b, orvn_at::kKeyUid, h.key_uid);
  h.file_id = get_u64le(b, orvn_at::kFileId);
  h.file_size = get_u64le(b, orvn_at::kFileSize);
  h.file_start = get_u64le(b, orvn_at::kFileStart);
  h.file_end = get_u64le(b, orvn_at::kFileEnd);
  return h;
}

}  // namespace qs
