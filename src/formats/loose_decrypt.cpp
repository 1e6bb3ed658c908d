/*
 * Decrypts one loose file by finding the key drive its header names and handing the payload to the
 * format's own decoder. decrypt_loose_file opens the file and splits the work: sealed files are
 * staged first and named afterwards, while pad-stream files have their output path and pad range
 * checked before decryption starts. LooseKeyFiles carries open key files from one call to the
 * next. A missing key drive is a success without an output path, so callers must look at that
 * field.
 */
#include "formats/loose_decrypt.hpp"

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/paths.hpp"
#include "files/temp_file.hpp"
#include "formats/format_texts.hpp"
#include "formats/loose_file.hpp"
#include "formats/name_token.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "formats/orvn_payload.hpp"
#include "formats/output_file.hpp"
#include "formats/output_name.hpp"
#include "formats/output_target.hpp"
#include "formats/pad_stream_file.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/key_drive_files.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_range.hpp"

namespace qs {

namespace {

namespace fs = std::filesystem;

// The pad range a pad-stream file's clear header names, as payload offsets:
// only a range this key's log has handed out may be read (never the key
// header, the reserved tail or pad bytes not yet used), or the pad itself
// would be written out as "plaintext".
std::expected<void, std::string> check_pad_stream_range(KeyFile& key, const PadStreamHeader& h,
                                                        const fs::path& log_path, LooseKind kind) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("decrypt({}): {}", loose_kind_name(kind), why));
  };
  std::uint64_t start = 0;
  if (h.otp1) {
    // Checked before the subtraction below, which is unsigned and would wrap to a huge payload
    // offset for a pad_offset inside the header.
    if (h.otp1->pad_offset < kKeyHeaderLen)
      return refuse(
          fmt::format("pad range starts inside the key header: pad_offset={} < {}", h.otp1->pad_offset, kKeyHeaderLen));
    // OTP1 counts pad_offset from the start of the key file, so the header length comes off; a
    // pad_offset equal to kKeyHeaderLen gives payload offset 0.
    start = h.otp1->pad_offset - kKeyHeaderLen;
  } else {
    // ORVN already stores a payload offset. read_pad_stream_header fills exactly one of otp1 and
    // orvn, which makes this dereference valid.
    start = h.orvn->file_start;
  }
  PadRange range{start, 0};
  // A wrapped end could look like a small, valid one: a start of 2^64 - 10 with a length of 20
  // would end at 10.
  if (__builtin_add_overflow(start, h.data_length, &range.end)) return refuse("range overflow");
  auto header = key.header();
  if (!header) return refuse(step_text(kStepReadKeyHeader, header.error().text));
  if (auto ok = check_reserved_range(range, h.key_uid, header->key_len, log_path); !ok) return refuse(ok.error());
  return {};
}

// The name sealed in the file's token, when the token opens under these keys.
std::optional<std::string> token_file_name(const std::optional<std::vector<std::uint8_t>>& token,
                                           const IntegrityKeys& keys, const FilePrefix& prefix) {
  // No token and a token that does not open both give nullopt. Neither is an error, because the
  // caller has other names to fall back on.
  if (!token) return std::nullopt;
  // The token is opened with the key uid and prefix_reserved of this file's prefix as associated
  // data, so one sealed under other values is not accepted.
  const auto ad = name_aad(prefix.key_uid, prefix.prefix_reserved, kAadKindName);
  auto name = decrypt_name_token(*token, keys, ad);
  if (!name) return std::nullopt;
  return std::move(*name);
}

// Moves the decrypted temporary file to its final name, which must not be a
// folder, the encrypted file, the key file or a file of any key drive.
std::expected<void, std::string> finalize(StagedOutput& staged, const fs::path& target, int encrypted_fd,
                                          const KeyFile& key, const KeyDriveFiles& drive_files) {
  // The final name of a sealed file is known only after decryption, so these checks run here, all
  // of them before the move. Each failure returns with the target not yet replaced.
  if (auto ok = refuse_folder_at_output(target); !ok)
    return std::unexpected(step_text(kStepFinalizeOutputRename, ok.error()));
  if (auto ok = drive_files.refuse_output(target); !ok)
    return std::unexpected(step_text(kStepFinalizeOutputRename, ok.error().text));
  // The encrypted file is identified through its open descriptor, not its path, so the comparison
  // below concerns the file that was really read.
  auto enc_st = stat_fd(encrypted_fd);
  if (!enc_st) return std::unexpected(step_text(kStepFinalizeOutputRename, enc_st.error().text));
  if (auto ok = refuse_same_file(target, {&*enc_st, key.identity()}); !ok)
    return std::unexpected(step_text(kStepFinalizeOutputRename, ok.error().text));
  if (auto ok = staged.move_to(target); !ok)
    return std::unexpected(step_text(kStepFinalizeOutputRename, ok.error().text));
  return {};
}

// OCV3 and OCV2: the format writes the plaintext through its own exclusive
// temporary file to a staged name in the output folder; it takes its final
// name once the header has told that name.
std::expected<LooseDecryption, std::string> decrypt_sealed(const AppState& state, LooseKeyFiles& key_files,
                                                           const LooseFile& file,
                                                           const std::optional<std::string>& out_path,
                                                           const OutputPathRule& path_rule, LooseDecryption result) {
  const fs::path& encrypted = file.file.path;
  auto prefix = read_sealed_prefix(file);
  if (!prefix) return std::unexpected(prefix.error());
  result.key_uid = prefix->key_uid;
  auto drive = dongle_with_key_uid(state.dongles, prefix->key_uid);
  // No matching drive: the result goes back with its kind and key uid but no output, and no folder
  // has been created yet.
  if (!drive) return result;
  KeyFile& key = key_files.at(drive->key_path);
  auto keys = keys_of_key_file(key);
  if (!keys) return std::unexpected(keys.error());

  // An out_path that is not an existing folder supplies only its parent: for "out/a.txt" the
  // folder is "out", and "a.txt" does not become the name.
  const fs::path folder = !out_path                          ? folder_of(encrypted)
                          : names_existing_folder(*out_path) ? fs::path(*out_path)
                                                             : folder_of(*out_path);
  std::optional<std::vector<std::uint8_t>> token;
  if (auto t = token_from_file_name(encrypted)) token = std::move(*t);
  const auto token_name = token_file_name(token, **keys, *prefix);

  if (auto ok = create_folders(folder); !ok) return fail(kStepCreateOutputDir, folder, ok.error());
  // Staged in the output folder itself, so the later rename stays within one folder.
  StagedOutput staged(folder, file.kind == LooseKind::Ocv3 ? "ocv3tmp" : "ocv2tmp");

  std::optional<std::string> stored;
  std::uint64_t object_id = 0;
  if (file.kind == LooseKind::Ocv3) {
    auto info = decrypt_ocv3_file(**keys, key, file.file, staged.path(), token);
    if (!info) return std::unexpected("decrypt(OCV3): " + info.error());
    stored = stored_header_name(info->header.name, info->header.name_len);
    object_id = info->header.file_object_id;
    result.file_size = info->header.plaintext_len;
  } else {
    auto header = decrypt_ocv2_file(**keys, key, file.file, staged.path(), std::nullopt);
    if (!header) return std::unexpected("decrypt(OCV2): " + header.error());
    // The name fields of an OCV2 header count only when the flag is set; otherwise the object id
    // may have to serve as the name.
    if (header->flags & kOcv2FlagHasName) stored = stored_header_name(header->name, header->name_len);
    object_id = header->file_object_id;
    result.file_size = header->plaintext_len;
  }
  // Token name first, then the header's name, then the object id as 16 hex digits: an id of 0x2a
  // gives "000000000000002a".
  const std::string recovered = token_name ? *token_name : stored ? *stored : fmt::format("{:016x}", object_id);
  const std::string name = decrypted_output_name(recovered, object_id);
  // An empty std::function tests false, so the default argument leads to the plain join.
  const fs::path target = path_rule ? path_rule(folder, name) : folder / name;
  if (auto ok = finalize(staged, target, file.fd(), key, KeyDriveFiles::of(state.dongles)); !ok)
    return std::unexpected(ok.error());
  result.output = target;
  return result;
}

// OTP1 and ORVN: named after the encrypted file, or `out_path` itself.
std::expected<LooseDecryption, std::string> decrypt_pad_stream(const AppState& state, LooseKeyFiles& key_files,
                                                               const LooseFile& file,
                                                               const std::optional<std::string>& out_path,
                                                               LooseDecryption result) {
  const fs::path& encrypted = file.file.path;
  auto header = read_pad_stream_header(file);
  if (!header) return std::unexpected(header.error());
  // Filled in before the drive lookup, so that a caller without the key still learns the key uid
  // and data length.
  result.key_uid = header->key_uid;
  result.file_size = header->data_length;
  auto drive = dongle_with_key_uid(state.dongles, header->key_uid);
  if (!drive) return result;

  // Unlike sealed files, an out_path that is not an existing folder is taken as the whole output
  // path. The recovered name plays no part, as these formats are named from the encrypted file's
  // own path.
  const fs::path output = !out_path                          ? folder_of(encrypted) / pad_stream_output_name(encrypted)
                          : names_existing_folder(*out_path) ? fs::path(*out_path) / pad_stream_output_name(encrypted)
                                                             : fs::path(*out_path);
  // The output path is already known here, so a bad one is refused before the key file is looked
  // up and before any pad bytes are read.
  if (auto ok = refuse_folder_at_output(output); !ok) return std::unexpected(ok.error());
  if (auto ok = KeyDriveFiles::of(state.dongles).refuse_output(output); !ok) return std::unexpected(ok.error().text);
  KeyFile& key = key_files.at(drive->key_path);
  // Must come before both decoders below, because the start and length they use come from the
  // clear header.
  if (auto ok = check_pad_stream_range(key, *header, drive->log_path, file.kind); !ok)
    return std::unexpected(ok.error());
  if (file.kind == LooseKind::Otp1) {
    if (auto ok = decrypt_otp1_file(key, file.file, output); !ok)
      return std::unexpected("decrypt(OTP1): " + ok.error().display());
  } else if (auto ok = decrypt_orvn_payload(key, file.file, output, *header->orvn); !ok) {
    // Passed on without a lead, unlike the OTP1 error above, since the ORVN payload code words its
    // own texts.
    return std::unexpected(ok.error());
  }
  result.output = output;
  return result;
}

}  // namespace

KeyFile& LooseKeyFiles::at(const std::filesystem::path& key_path) {
  // Lent files are searched first, so a key file the caller already holds is not opened again.
  // Paths are compared as written; two spellings of one file count as two.
  for (KeyFile* k : lent_)
    if (k->path() == key_path) return *k;
  for (const auto& k : owned_)
    if (k->path() == key_path) return *k;
  // Each KeyFile sits behind its own pointer, so references returned earlier stay valid when the
  // vector grows.
  owned_.push_back(std::make_unique<KeyFile>(KeyFile::open(key_path, pad_keys_)));
  return *owned_.back();
}

std::expected<LooseDecryption, std::string> decrypt_loose_file(const AppState& state, LooseKeyFiles& key_files,
                                                               const std::filesystem::path& encrypted,
                                                               const std::optional<std::string>& out_path,
                                                               const OutputPathRule& path_rule) {
  auto file = open_loose_file(encrypted, kStepOpenEncrypted);
  if (!file) return std::unexpected(file.error());
  LooseDecryption result;
  result.kind = loose_kind_name(file->kind);
  // path_rule goes to the sealed formats alone; a pad-stream output takes its path from out_path
  // or the encrypted file's name.
  if (file->sealed()) return decrypt_sealed(state, key_files, *file, out_path, path_rule, std::move(result));
  return decrypt_pad_stream(state, key_files, *file, out_path, std::move(result));
}

}  // namespace qs
