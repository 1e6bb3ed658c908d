/*
 * Encrypts and decrypts whole files, joining the key file's pad, the name token and a temporary
 * output around the byte-level reader and writer. Encryption fixes token, target and sealed header
 * first, then streams into a temporary file that finish_output turns into the target. Decryption
 * normally checks the tag and writes the plaintext in one pass, and falls back to a separate
 * checking pass when the output folder is absent or the temporary file has a name. In both
 * directions finish_output comes last, after every check has passed.
 */
#include "formats/ocv2.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/fd.hpp"
#include "crypto/random.hpp"
#include "files/temp_file.hpp"
#include "formats/format_texts.hpp"
#include "formats/name_token.hpp"
#include "formats/output_file.hpp"
#include "formats/output_name.hpp"
#include "formats/output_target.hpp"
#include "formats/pad_stream.hpp"
#include "key_pad/pad_reader.hpp"

namespace qs {

// The caller has already reserved data_length pad bytes at pad_offset; this call consumes that
// range and does no reserving of its own. The steps that need no output file, such as sealing the
// header and opening the pad and the input, come before the temporary file is made.
std::expected<std::filesystem::path, std::string> encrypt_ocv2_file(
    const IntegrityKeys& keys, KeyFile& key, const std::filesystem::path& input,
    const std::optional<std::filesystem::path>& out_dir, const KeyUid& key_uid, std::uint64_t pad_offset,
    std::uint64_t data_length, std::uint64_t prefix_reserved, std::uint64_t header_reserved) {
  auto input_st = stat_path(input);
  if (!input_st) return fail(kStepStatInput, input_st.error());
  // This catches a size that changed since the reservation before any pad is used.
  // Ocv2Writer::write checks again for an input that grows after this point.
  if (static_cast<std::uint64_t>(input_st->st_size) != data_length)
    return std::unexpected(
        fmt::format("input size does not match the reserved range: reserved={} bytes but "
                    "input={} bytes",
                    data_length, input_st->st_size));
  auto file_name = formats::input_file_name(input);
  if (!file_name) return std::unexpected(file_name.error());
  auto token = make_name_token(keys, key_uid, prefix_reserved, *file_name);
  if (!token) return std::unexpected(token.error());
  const std::filesystem::path folder = formats::writer_folder(out_dir, input);
  if (auto ok = create_folders(folder); !ok) return fail(kStepCreateOutputDir, folder, ok.error());
  const std::filesystem::path target = folder / (token->text + std::string(kEncryptedSuffix));

  // The random number becomes the file_object_id, which enters the prefix, the header and the
  // header's associated data.
  auto writer = Ocv2Writer::seal(
      keys, NewSealedFile{*file_name, data_length, key_uid, prefix_reserved, random_u64(), header_reserved},
      pad_offset);
  if (!writer) return std::unexpected(writer.error());

  auto pad = key.pad();
  if (!pad) return fail(kStepOpenOtp, pad.error());
  BufferedPadReader pad_in(**pad);
  auto in_fd = formats::open_read(input);
  if (!in_fd) return fail(kStepOpenInput, in_fd.error());
  FdSource in(in_fd->get());

  // Without this, finishing the output could replace the input or the key file itself.
  if (auto ok = refuse_same_file(target, {&*input_st, key.identity()}); !ok) return std::unexpected(ok.error().text);
  auto tmp = TempFile::create_in(folder, "ocv2");
  if (!tmp) return fail(kStepCreateOutput, target, tmp.error());
  FdSink sink(tmp->fd());
  // The token's bytes go only into the tag; the file carries them in its name alone.
  if (auto ok = writer->write(token->bytes, pad_in, in, sink); !ok) return std::unexpected(ok.error());
  if (auto ok = formats::finish_output(sink, *tmp, target); !ok) return std::unexpected(ok.error());
  return target;
}

std::expected<HeaderV2, std::string> decrypt_ocv2_file(const IntegrityKeys& keys, KeyFile& key,
                                                       const EncryptedFile& encrypted,
                                                       const std::filesystem::path& output,
                                                       const std::optional<std::vector<std::uint8_t>>& given_token) {
  auto token = binding_token(given_token, encrypted.path, kStepDecodeTokenFromName);
  if (!token) return std::unexpected(token.error());
  const int fd = encrypted.get();
  // The plaintext is written while the tag is computed, into an unnamed file
  // that is named only once the tag holds. Where no folder stands to hold
  // that file yet, or the file system cannot keep a file without a name, the
  // tag is checked in a pass of its own first: no folder is made and no
  // plaintext is named for a file that does not verify.
  const std::filesystem::path folder = folder_of(output);
  // A bare output name has no parent to create, so the flag stays false for it.
  const bool make_folder = !output.parent_path().empty() && !names_existing_folder(folder);
  std::optional<Ocv2Verified> verified;
  const auto verify_first = [&]() -> std::expected<void, std::string> {
    auto v = verify_ocv2(keys, fd, *token);
    if (!v) return std::unexpected(v.error());
    verified = std::move(*v);
    return {};
  };
  // A step that fails before the tag is known: the tag's failure, if any, wins.
  const auto failed = [&](std::string error) -> std::unexpected<std::string> {
    // Once verified is set the tag is known to hold, so the step's own error is returned without
    // another pass over the file.
    if (!verified)
      if (auto v = verify_ocv2(keys, fd, *token); !v) return std::unexpected(std::move(v.error()));
    return std::unexpected(std::move(error));
  };
  if (make_folder)
    if (auto ok = verify_first(); !ok) return std::unexpected(ok.error());

  auto pad = key.pad();
  if (!pad) return failed(fail(kStepOpenOtp, pad.error()).error());
  BufferedPadReader pad_in(**pad);
  auto enc_st = stat_fd(fd);
  if (!enc_st) return failed(fail(kStepEncryptedMetadata, enc_st.error()).error());
  if (auto ok = refuse_same_file(output, {&*enc_st, key.identity()}); !ok) return failed(ok.error().text);
  // Here make_folder implies that verify_first succeeded, so a plain failure is enough and
  // failed() is not needed.
  if (make_folder)
    if (auto ok = create_folders(folder); !ok) return fail(kStepCreateOutputDir, folder, ok.error());
  auto tmp = TempFile::create_in(folder, "dec");
  if (!tmp) return failed(fail(kStepCreateOutput, output, tmp.error()).error());
  // A named temporary file would show plaintext under a name before the tag is known, so the tag
  // is checked before the first byte is written to it.
  if (!verified && !tmp->unnamed())
    if (auto ok = verify_first(); !ok) return std::unexpected(ok.error());
  FdSink out(tmp->fd());

  // If verified is still empty at this point, the temporary file is unnamed and no folder had to
  // be made, so the single pass may write plaintext ahead of the tag check.
  if (!verified) {
    auto v = decrypt_ocv2_once(keys, fd, *token, pad_in, out);
    if (!v) return std::unexpected(v.error());
    verified = std::move(*v);
  } else {
    // The same open file goes on to decryption; it must still be the file
    // whose tag was checked.
    if (static_cast<std::uint64_t>(enc_st->st_size) != verified->file_len)
      return std::unexpected("encrypted file changed during decryption");
    // The checking pass left the descriptor behind the tag; the payload starts at 248, after the
    // 40-byte prefix and the 208-byte header block.
    if (::lseek(fd, static_cast<off_t>(kOcv2PayloadOffset), SEEK_SET) < 0)
      return fail(kStepSeekPayload, IoError::from_errno(errno));
    FdSource in(fd);
    if (auto ok = xor_pad_stream(pad_in, in, out, verified->header.pad_offset, verified->header.plaintext_len); !ok)
      return fail(kStepDecryptStream, ok.error());
  }
  // Both branches arrive here only with a tag that held and all the plaintext written.
  if (auto ok = formats::finish_output(out, *tmp, output); !ok) return std::unexpected(ok.error());
  return std::move(verified->header);
}

std::expected<HeaderV2, std::string> decrypt_ocv2_into(const IntegrityKeys& keys,
                                                       const std::filesystem::path& encrypted,
                                                       const std::optional<std::vector<std::uint8_t>>& given_token) {
  // The token is settled before the file is opened, so a name that cannot be decoded is reported
  // ahead of a file that cannot be opened.
  auto token = binding_token(given_token, encrypted, kStepDecodeTokenFromName);
  if (!token) return std::unexpected(token.error());
  auto fd = formats::open_read(encrypted);
  if (!fd) return fail(kStepOpenEncrypted, fd.error());
  auto v = verify_ocv2(keys, fd->get(), *token);
  if (!v) return std::unexpected(v.error());
  return std::move(v->header);
}

}  // namespace qs
