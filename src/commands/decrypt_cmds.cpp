/*
 * Handles loose encrypted files for the page in two ways: one command writes the plaintext out,
 * the other reports what the leading bytes and header say. Both match the file's key uid against
 * the drives in state.dongles and use the pad keys passed in. An absent key drive is a normal
 * reply with a message, while unreadable or malformed input comes back as an error string. The
 * registration at the end supplies the app's state and secret store.
 */
#include "commands/decrypt_cmds.hpp"

#include <limits>

#include "base/paths.hpp"
#include "bridge/dispatcher.hpp"
#include "commands/command_texts.hpp"
#include "formats/loose_decrypt.hpp"
#include "formats/loose_file.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "formats/output_file.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/key_header.hpp"

namespace qs {

namespace {

namespace fs = std::filesystem;

// The operands come from file headers, so their sum may not fit 64 bits. It is then pinned to the
// maximum, which keeps an end from landing below its start: 2^64 - 10 plus 20 gives 2^64 - 1, not
// 10.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The caller must first check that file_len is at least kOcv2Overhead, or the unsigned subtraction
// wraps. A file of kOcv2Overhead + 100 bytes reports size 100 and range 0 to 100, whatever pad
// bytes it used.
EncryptedHeaderInfo ocv2_info(const FilePrefix& prefix, std::uint64_t file_len) {
  EncryptedHeaderInfo info;
  info.file_id = prefix.file_object_id;
  info.file_size = file_len - kOcv2Overhead;
  info.file_end = info.file_size;
  return info;
}

}  // namespace

std::expected<DecryptResult, std::string> decrypt_encrypted_file(const AppState& state, SecretStore& pad_keys,
                                                                 const std::optional<std::string>& file_path,
                                                                 const std::optional<std::string>& out_path) {
  if (!file_path) return missing_parameter("filePath");
  LooseKeyFiles key_files(pad_keys);
  auto decrypted = decrypt_loose_file(state, key_files, fs::path(*file_path), out_path);
  if (!decrypted) return std::unexpected(decrypted.error());
  DecryptResult reply;
  // A result without an output is the one sign that the key drive was absent. ok, message,
  // output_path and key_uid_hex all follow from it, so they agree; kind and file_size are filled
  // in either way.
  reply.ok = decrypted->output.has_value();
  if (!reply.ok) reply.message = std::string(kInsertKeyDongle);
  reply.input_path = *file_path;
  if (decrypted->output) reply.output_path = path_display(*decrypted->output);
  reply.kind = decrypted->kind;
  if (decrypted->output) reply.key_uid_hex = hex16(decrypted->key_uid);
  reply.file_size = decrypted->file_size;
  return reply;
}

std::expected<EncryptedHeaderInfo, std::string> parse_encrypted_header(const AppState& state, SecretStore& pad_keys,
                                                                       const std::optional<std::string>& path,
                                                                       const std::optional<std::string>& file_path) {
  // Binds to one of the two parameters without a copy; when both are given, `path` wins.
  const std::optional<std::string>& chosen = path ? path : file_path;
  if (!chosen) return missing_parameter("filePath");
  const fs::path encrypted(*chosen);
  auto file = open_loose_file(encrypted, "open encrypted file");
  if (!file) return std::unexpected(file.error());
  const int fd = file->fd();

  EncryptedHeaderInfo info;
  // Each case that reaches the code after the switch must set this, since it is printed there and
  // may be looked up.
  KeyUid key_uid{};
  // OCV3 looks for its key drive before it opens the header; the others after.
  std::optional<bool> drive_found;
  switch (file->kind) {
    case LooseKind::Ocv3: {
      auto prefix = read_sealed_prefix(*file);
      if (!prefix) return std::unexpected(prefix.error());
      key_uid = prefix->key_uid;
      info.file_id = prefix->file_object_id;
      auto drive = dongle_with_key_uid(state.dongles, key_uid);
      drive_found = drive.has_value();
      if (!drive) {
        // Not a failure: ok stays true, and the reply carries the uid and file id from the prefix,
        // with size and range left at 0.
        info.message = std::string(kInsertMatchingDongleOcv3);
        break;
      }
      KeyFile key = KeyFile::open(drive->key_path, pad_keys);
      auto keys = keys_of_key_file(key);
      if (!keys) return std::unexpected(keys.error());
      auto opened = open_ocv3_header(**keys, file->file, std::nullopt);
      if (!opened) return std::unexpected("parse OCV3 header: " + opened.error());
      info.file_size = opened->header.plaintext_len;
      info.file_start = opened->header.slice_offset;
      info.file_end = saturating_add(opened->header.slice_offset, opened->header.slice_len);
      break;
    }
    case LooseKind::Ocv2: {
      auto prefix = read_sealed_prefix(*file);
      if (!prefix) return std::unexpected(prefix.error());
      auto st = stat_fd(fd);
      if (!st) return std::unexpected("stat: " + st.error().text);
      const auto len = static_cast<std::uint64_t>(st->st_size);
      // Guards the subtraction in ocv2_info. A file of exactly kOcv2Overhead bytes passes and
      // reports size 0.
      if (len < kOcv2Overhead) return std::unexpected("truncated OCV2");
      key_uid = prefix->key_uid;
      // Replaces the whole record, so anything stored in info before this line would be lost; the
      // shared fields are filled after the switch.
      info = ocv2_info(*prefix, len);
      break;
    }
    case LooseKind::Otp1:
    case LooseKind::Orvn: {
      auto header = read_pad_stream_header(*file);
      if (!header) return std::unexpected(header.error());
      key_uid = header->key_uid;
      if (header->otp1) {
        const std::uint64_t pad_offset = header->otp1->pad_offset;
        info.file_size = header->data_length;
        // pad_offset counts from the start of the key file, so the key header is taken off, the
        // reverse of the addition in write_loose_file. kKeyHeaderLen + 500 gives 500; an offset
        // inside the header gives 0 instead of wrapping.
        info.file_start = pad_offset < kKeyHeaderLen ? 0 : pad_offset - kKeyHeaderLen;
        info.file_end = saturating_add(info.file_start, header->data_length);
      } else {
        info.file_id = header->orvn->file_id;
        info.file_size = header->orvn->file_size;
        info.file_start = header->orvn->file_start;
        info.file_end = header->orvn->file_end;
      }
      break;
    }
  }
  info.kind = loose_kind_name(file->kind);
  info.key_uid_hex = hex16(key_uid);
  // Reusing the OCV3 answer keeps uid_matches in step with whether the header was opened.
  info.uid_matches = drive_found ? *drive_found : dongle_with_key_uid(state.dongles, key_uid).has_value();
  return info;
}

void register_decrypt_commands(Dispatcher& d) {
  d.add("decrypt_encrypted_file", keys(opt_path("filePath"), opt_path("outPath")),
        [](App& app, std::optional<std::string> file_path, std::optional<std::string> out_path) {
          return decrypt_encrypted_file(app.state, *app.platform.secrets, file_path, out_path);
        });
  // The names pair with the lambda's parameters by position. Both are optional strings, so a swap
  // would still compile.
  d.add("parse_encrypted_header", keys(opt_path("path"), opt_path("filePath")),
        [](App& app, std::optional<std::string> path, std::optional<std::string> file_path) {
          return parse_encrypted_header(app.state, *app.platform.secrets, path, file_path);
        });
}

}  // namespace qs
