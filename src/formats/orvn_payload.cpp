/*
 * Checks a whole ORVN decryption before it touches the disk, then streams the payload XOR the pad
 * into a temporary file that finish_output puts at the output path. The header supplies the range,
 * the key its pad reader and file identity. The range and same-file checks come before
 * TempFile::create_in, so a refused request leaves no new file behind.
 */
#include "formats/orvn_payload.hpp"
#include "files/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "formats/byte_stream.hpp"
#include "formats/format_common.hpp"
#include "formats/format_texts.hpp"
#include "formats/output_file.hpp"
#include "formats/pad_stream.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_reader.hpp"

namespace qs {

namespace {

std::unexpected<std::string> pad_failure(PadError e) {
  return std::unexpected(step_text(kStepDecryptOrvn, e.display()));
}

}  // namespace

std::expected<void, std::string> decrypt_orvn_payload(KeyFile& key, const EncryptedFile& encrypted,
                                                      const std::filesystem::path& output, const OrvnHeader& header) {
  std::uint64_t pad_offset = 0;
  // file_start counts from the end of the key header, but the pad reader counts from the start of
  // the key file: file_start 1000 becomes pad_offset 1128. A wrapped sum would select the wrong
  // pad bytes.
  if (__builtin_add_overflow(header.file_start, std::uint64_t{kKeyHeaderLen}, &pad_offset))
    return std::unexpected("offset overflow (header_size + file_start)");
  auto opened = key.pad();
  if (!opened) return std::unexpected(step_text(kStepOpenKey, opened.error().text));
  PadReader* pad = *opened;
  const int in_fd = encrypted.get();
  // FdSource is given no offset, so the descriptor itself must stand just past the header.
  if (::lseek(in_fd, static_cast<off_t>(kOrvnHeaderLen), SEEK_SET) < 0)
    return std::unexpected("seek ENC payload: " + IoError::from_errno(errno).text);

  // The whole range must lie in the key's logical bytes before anything is written.
  std::uint64_t end = 0;
  if (__builtin_add_overflow(pad_offset, header.file_size, &end))
    return pad_failure(PadError{PadError::RangeOverflow{}});
  if (end > pad->logical_len()) {
    const std::uint64_t logical = pad->logical_len();
    // The subtraction is unsigned, hence the clamp: with 1000 logical bytes, pad_offset 900
    // reports 100 available and pad_offset 1128 reports 0.
    return pad_failure(
        PadError{PadError::PadTooShort{logical > pad_offset ? logical - pad_offset : 0, header.file_size}});
  }

  auto in_st = stat_fd(in_fd);
  if (!in_st) return std::unexpected(step_text(kStepOpenEncrypted, in_st.error().text));
  if (auto ok = refuse_same_file(output, {&*in_st, key.identity()}); !ok)
    return std::unexpected(step_text(kStepCreateOutput, ok.error().text));
  auto tmp = TempFile::create_in(folder_of(output), "dec");
  if (!tmp) return std::unexpected(step_text(kStepCreateOutput, tmp.error().text));

  FdSource in(in_fd);
  FdSink out(tmp->fd());
  if (auto ok = xor_key_pad_stream(*pad, in, out, pad_offset, header.file_size); !ok)
    return pad_failure(PadError{PadError::Io{ok.error()}});
  if (auto ok = formats::finish_output(out, *tmp, output); !ok)
    return std::unexpected(step_text(kStepDecryptOrvn, ok.error()));
  return {};
}

}  // namespace qs
