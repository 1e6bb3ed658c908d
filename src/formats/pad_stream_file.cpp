#include "files/temp_file.hpp"
#include "formats/pad_stream_file.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/byte_fields.hpp"
#include "base/fd.hpp"
#include "base/fnv1a.hpp"
#include "base/le_bytes.hpp"
#include "formats/format_common.hpp"
#include "formats/output_file.hpp"
#include "formats/pad_stream.hpp"

namespace qs {


namespace {

namespace otp_at {
constexpr std::size_t kMagic = 0;
constexpr std::size_t kVersion = 4;
constexpr std::size_t kReserved = 5;
constexpr std::size_t kKeyUid = 8;
constexpr std::size_t kPadOffset = 24;
constexpr std::size_t kDataLength = 32;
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

std::unexpected<PadError> pad_io(IoError e) { return std::unexpected(PadError{PadError::Io{std::move(e)}}); }

IoResult<OtpStreamHeader> parse_otp_bytes(std::span<const std::uint8_t, kOtpStreamHeaderLen> b) {
  const auto h = read_fields<OtpStreamHeader>(b, [](auto& r, auto&& f) { otp_header_fields(r, f); });
  if (h.magic != kMagicOtp1) return io_fail(IoError::invalid_data("bad magic"));
  if (h.version != kOtpStreamVersion) return io_fail(IoError::invalid_data("unsupported version"));
  if (h.reserved != std::array<std::uint8_t, 3>{}) return io_fail(IoError::invalid_data("reserved bytes not zero"));
  if (fnv1a32(b.first(kOtpChecksumOffset)) != h.checksum)
    return io_fail(IoError::invalid_data("header checksum mismatch"));
  return h;
}

// The range [pad_offset, pad_offset + length) must lie inside the key file's
// logical bytes.
std::expected<void, PadError> check_range(const PadReader& pad, std::uint64_t pad_offset, std::uint64_t length) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(pad_offset, length, &end)) return std::unexpected(PadError{PadError::RangeOverflow{}});
  const std::uint64_t logical = pad.logical_len();
  if (logical < end) {
    const std::uint64_t available = logical > pad_offset ? logical - pad_offset : 0;
    return std::unexpected(PadError{PadError::PadTooShort{available, length}});
  }
  return {};
}

// XORs `length` bytes of the input into a temporary file beside the output,
// behind the optional header, and moves it over the output on success.
std::expected<void, PadError> write_pad_stream(PadReader& pad, ByteSource& in, const std::filesystem::path& output,
                                               const OtpStreamHeader* header, std::uint64_t pad_offset,
                                               std::uint64_t length, bool exact_input, const struct stat& input_st,
                                               std::string_view tag, const struct stat* key_identity) {
  if (auto ok = refuse_same_file(output, {&input_st, key_identity}); !ok) return pad_io(ok.error());
  auto tmp = TempFile::create_in(folder_of(output), tag);
  if (!tmp) return pad_io(tmp.error());
  FdSink out(tmp->fd());
  if (header)
    if (auto ok = write_otp_stream_header(*header, out); !ok) return pad_io(ok.error());
  BufferedPadReader pad_in(pad);
  if (auto ok = xor_pad_stream(pad_in, in, out, pad_offset, length); !ok) return pad_io(ok.error());
  if (exact_input) {
    std::uint8_t extra = 0;
    auto more = in.read(std::span(&extra, 1));
    if (!more) return pad_io(more.error());
    if (*more != 0) return pad_io(IoError::invalid_input("input is longer than the reserved range"));
  }
  if (auto ok = out.flush(); !ok) return pad_io(ok.error());
  if (auto ok = tmp->commit(output); !ok) return pad_io(ok.error());
  return {};
}

}  // namespace

OtpStreamHeader OtpStreamHeader::make(const KeyUid& key_uid, std::uint64_t pad_offset, std::uint64_t data_length) {
  OtpStreamHeader h;
  h.key_uid = key_uid;
  h.pad_offset = pad_offset;
  h.data_length = data_length;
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

std::expected<void, PadError> encrypt_otp1_file(KeyFile& key, const std::filesystem::path& input,
                                                const std::filesystem::path& output, const KeyUid& key_uid,
                                                std::uint64_t pad_offset, std::uint64_t data_length) {
  auto in_fd = formats::open_read(input);
  if (!in_fd) return pad_io(in_fd.error());
  auto input_st = stat_fd(in_fd->get());
  if (!input_st) return pad_io(input_st.error());
  if (static_cast<std::uint64_t>(input_st->st_size) != data_length)
    return pad_io(IoError::invalid_input(fmt::format("input length {} does not match the reserved length {}",
                                                     input_st->st_size, data_length)));
  FdSource in(in_fd->get());
  auto pad = key.pad();
  if (!pad) return pad_io(pad.error());
  if (auto ok = check_range(**pad, pad_offset, data_length); !ok) return ok;
  const OtpStreamHeader header = OtpStreamHeader::make(key_uid, pad_offset, data_length);
  return write_pad_stream(**pad, in, output, &header, pad_offset, data_length, true, *input_st, "otp1",
                          key.identity());
}

std::expected<OtpStreamHeader, PadError> decrypt_otp1_file(KeyFile& key, const EncryptedFile& encrypted,
                                                           const std::filesystem::path& output) {
  const int fd = encrypted.get();
  auto input_st = stat_fd(fd);
  if (!input_st) return pad_io(input_st.error());
  if (::lseek(fd, 0, SEEK_SET) < 0) return pad_io(IoError::from_errno(errno));
  FdSource in(fd);
  auto header = parse_otp_stream_header(in);
  if (!header) return std::unexpected(PadError{PadError::CorruptHeader{}});
  auto pad = key.pad();
  if (!pad) return pad_io(pad.error());
  if (auto ok = check_range(**pad, header->pad_offset, header->data_length); !ok) return std::unexpected(ok.error());
  if (auto ok = write_pad_stream(**pad, in, output, nullptr, header->pad_offset, header->data_length, false, *input_st,
                                 "dec", key.identity());
      !ok)
    return std::unexpected(ok.error());
  return *header;
}

KeyHeaderResult<OrvnHeader> read_orvn_header(int fd) {
  std::array<std::uint8_t, kOrvnHeaderLen> b{};
  if (auto ok = read_exact(fd, b); !ok) return std::unexpected(KeyHeaderError{KeyHeaderError::Io{ok.error().text}});
  FileMagic magic{};
  get_field(b, 0, magic);
  if (magic != kMagicOrvn) return std::unexpected(KeyHeaderError{KeyHeaderError::BadMagic{"ORVN"}});
  if (b[orvn_at::kVersion] != kOrvnVersion)
    return std::unexpected(KeyHeaderError{KeyHeaderError::BadVersion{b[orvn_at::kVersion]}});
  const std::uint32_t computed = fnv1a32(std::span(b).first(kOrvnChecksumOffset));
  const std::uint32_t stored = get_u32le(b, kOrvnChecksumOffset);
  if (computed != stored) return std::unexpected(KeyHeaderError{KeyHeaderError::BadChecksum{computed, stored}});
  OrvnHeader h;
  get_field(b, orvn_at::kKeyUid, h.key_uid);
  h.file_id = get_u64le(b, orvn_at::kFileId);
  h.file_size = get_u64le(b, orvn_at::kFileSize);
  h.file_start = get_u64le(b, orvn_at::kFileStart);
  h.file_end = get_u64le(b, orvn_at::kFileEnd);
  return h;
}

}  // namespace qs
