/*
 * Encrypts a file by XORing it with a range of the key file's pad, and decrypts it by XORing with
 * the same range again. Encryption takes the range from its caller and writes it into a header;
 * decryption takes it from that header. Both then check the range against the pad and hand over to
 * write_pad_stream, which builds the result in a temporary file and commits it last, so a failed
 * step leaves the output as it was.
 */
#include "formats/pad_stream_file.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "files/temp_file.hpp"
#include "formats/output_file.hpp"
#include "formats/pad_stream.hpp"

namespace qs {

namespace {

std::unexpected<PadError> pad_io(IoError e) { return std::unexpected(PadError{PadError::Io{std::move(e)}}); }

// The range [pad_offset, pad_offset + length) must lie inside the key file's
// logical bytes.
std::expected<void, PadError> check_range(const PadReader& pad, std::uint64_t pad_offset, std::uint64_t length) {
  // The sum is checked for wrapping first, because a wrapped end would be small and would pass the
  // comparison with the logical length.
  std::uint64_t end = 0;
  if (__builtin_add_overflow(pad_offset, length, &end)) return std::unexpected(PadError{PadError::RangeOverflow{}});
  const std::uint64_t logical = pad.logical_len();
  if (logical < end) {
    // With 100 logical bytes, offset 90 and length 20, end is 110 and 10 bytes are available. At
    // offset 120 the answer is 0, where a plain subtraction would wrap.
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
  // Runs before the temporary file is created, so a refusal leaves nothing behind.
  if (auto ok = refuse_same_file(output, {&input_st, key_identity}); !ok) return pad_io(ok.error());
  auto tmp = TempFile::create_in(folder_of(output), tag);
  if (!tmp) return pad_io(tmp.error());
  FdSink out(tmp->fd());
  if (header)
    if (auto ok = write_otp_stream_header(*header, out); !ok) return pad_io(ok.error());
  BufferedPadReader pad_in(pad);
  if (auto ok = xor_pad_stream(pad_in, in, out, pad_offset, length); !ok) return pad_io(ok.error());
  // One byte is tried beyond the range, and a read of 0 bytes means the input ended where it
  // should. This catches an input that grew after its size was compared.
  if (exact_input) {
    std::uint8_t extra = 0;
    auto more = in.read(std::span(&extra, 1));
    if (!more) return pad_io(more.error());
    if (*more != 0) return pad_io(IoError::invalid_input("input is longer than the reserved range"));
  }
  // Whatever the sink still holds must reach the file before commit gives it the output's name.
  if (auto ok = out.flush(); !ok) return pad_io(ok.error());
  if (auto ok = tmp->commit(output); !ok) return pad_io(ok.error());
  return {};
}

}  // namespace

std::expected<void, PadError> encrypt_otp1_file(KeyFile& key, const std::filesystem::path& input,
                                                const std::filesystem::path& output, const KeyUid& key_uid,
                                                std::uint64_t pad_offset, std::uint64_t data_length) {
  auto in_fd = formats::open_read(input);
  if (!in_fd) return pad_io(in_fd.error());
  auto input_st = stat_fd(in_fd->get());
  if (!input_st) return pad_io(input_st.error());
  // Compared before the pad is opened, so a wrong length costs no pad access.
  if (static_cast<std::uint64_t>(input_st->st_size) != data_length)
    return pad_io(IoError::invalid_input(
        fmt::format("input length {} does not match the reserved length {}", input_st->st_size, data_length)));
  FdSource in(in_fd->get());
  auto pad = key.pad();
  if (!pad) return pad_io(pad.error());
  if (auto ok = check_range(**pad, pad_offset, data_length); !ok) return ok;
  const OtpStreamHeader header = OtpStreamHeader::make(key_uid, pad_offset, data_length);
  return write_pad_stream(**pad, in, output, &header, pad_offset, data_length, true, *input_st, "otp1", key.identity());
}

std::expected<OtpStreamHeader, PadError> decrypt_otp1_file(KeyFile& key, const EncryptedFile& encrypted,
                                                           const std::filesystem::path& output) {
  const int fd = encrypted.get();
  auto input_st = stat_fd(fd);
  if (!input_st) return pad_io(input_st.error());
  // The descriptor belongs to `encrypted` and may stand anywhere after earlier reads, while the
  // header has to be parsed from byte 0.
  if (::lseek(fd, 0, SEEK_SET) < 0) return pad_io(IoError::from_errno(errno));
  FdSource in(fd);
  // The same source is passed on below, where reading continues with the first data byte behind
  // the header.
  auto header = parse_otp_stream_header(in);
  if (!header) return std::unexpected(PadError{PadError::CorruptHeader{}});
  auto pad = key.pad();
  if (!pad) return pad_io(pad.error());
  // Offset and length come from the file itself, so they are checked before any pad byte is read.
  if (auto ok = check_range(**pad, header->pad_offset, header->data_length); !ok) return std::unexpected(ok.error());
  // No header is written, since the output is the bare plaintext, and bytes behind data_length in
  // the input are not an error.
  if (auto ok = write_pad_stream(**pad, in, output, nullptr, header->pad_offset, header->data_length, false, *input_st,
                                 "dec", key.identity());
      !ok)
    return std::unexpected(ok.error());
  return *header;
}

}  // namespace qs
