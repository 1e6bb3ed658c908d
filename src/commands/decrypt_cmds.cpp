#include "commands/decrypt_cmds.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "bridge/dispatcher.hpp"
#include "files/temp_file.hpp"
#include "formats/file_prefix.hpp"
#include "formats/format_common.hpp"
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
using Json = nlohmann::ordered_json;

enum class FormatKind : std::uint8_t { Ocv3, Ocv2, Otp1, Orvn };

std::string_view kind_name(FormatKind k) {
  switch (k) {
    case FormatKind::Ocv3:
      return "OCV3";
    case FormatKind::Ocv2:
      return "OCV2";
    case FormatKind::Otp1:
      return "OTP1";
    case FormatKind::Orvn:
      return "ORVN";
  }
  return "";
}

std::optional<FormatKind> kind_of(const FileMagic& magic) {
  if (magic == kMagicOcv3) return FormatKind::Ocv3;
  if (magic == kMagicOcv2) return FormatKind::Ocv2;
  if (magic == kMagicOtp1) return FormatKind::Otp1;
  if (magic == kMagicOrvn) return FormatKind::Orvn;
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The encrypted file, opened, with the format its magic names.
// The one descriptor every format step reads.
struct OpenedFile {
  EncryptedFile file;
  FormatKind kind;
  int fd() const { return file.get(); }
};

std::expected<OpenedFile, std::string> open_encrypted(const fs::path& path, std::string_view open_step) {
  auto file = EncryptedFile::open(path);
  if (!file) return std::unexpected(fmt::format("{}: {}", open_step, file.error().text));
  FileMagic magic{};
  if (auto ok = read_exact(file->get(), magic); !ok) return std::unexpected("read magic: " + ok.error().text);
  const auto kind = kind_of(magic);
  if (!kind) return std::unexpected("unsupported encrypted file format");
  return OpenedFile{std::move(*file), *kind};
}

// The 40-byte prefix of an OCV3 or OCV2 file, checked.
std::expected<FilePrefix, std::string> read_prefix(int fd, FormatKind kind) {
  std::array<std::uint8_t, kFilePrefixLen> bytes{};
  if (auto ok = pread_exact(fd, bytes, 0); !ok) return std::unexpected("read prefix: " + ok.error().text);
  if (kind == FormatKind::Ocv3) {
    auto p = check_ocv3_magic_version(bytes);
    if (!p) return std::unexpected("parse OCV3 prefix: " + p.error());
    return *p;
  }
  auto p = parse_prefix_v2(bytes);
  if (!p) return std::unexpected("parse OCV2 prefix: " + p.error());
  return *p;
}

std::expected<void, std::string> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected("seek: " + IoError::from_errno(errno).text);
  return {};
}

// The clear header of a pad-stream file: key uid and data length.
struct PadStreamHeader {
  KeyUid key_uid{};
  std::uint64_t data_length = 0;
  std::optional<OtpStreamHeader> otp1;
  std::optional<OrvnHeader> orvn;
};

std::expected<PadStreamHeader, std::string> read_pad_stream_header(int fd, FormatKind kind) {
  if (auto ok = rewind(fd); !ok) return std::unexpected(ok.error());
  if (kind == FormatKind::Otp1) {
    auto h = read_otp_stream_header(fd);
    if (!h) return std::unexpected("parse OTP1 header: " + h.error().text);
    return PadStreamHeader{h->key_uid, h->data_length, *h, std::nullopt};
  }
  auto h = read_orvn_header(fd);
  if (!h) return std::unexpected("parse ENC header: " + h.error().debug());
  return PadStreamHeader{h->key_uid, h->file_size, std::nullopt, *h};
}

// The pad range a pad-stream file's clear header names, as payload offsets:
// only a range this key's log has handed out may be read (never the key
// header, the reserved tail or pad bytes not yet used), or the pad itself
// would be written out as "plaintext".
std::expected<void, std::string> check_pad_stream_range(KeyFile& key, const PadStreamHeader& h,
                                                        const fs::path& log_path, FormatKind kind) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("decrypt({}): {}", kind_name(kind), why));
  };
  std::uint64_t start = 0;
  if (h.otp1) {
    if (h.otp1->pad_offset < kKeyHeaderLen)
      return fail(fmt::format("pad range starts inside the key header: pad_offset={} < {}", h.otp1->pad_offset,
                              kKeyHeaderLen));
    start = h.otp1->pad_offset - kKeyHeaderLen;
  } else {
    start = h.orvn->file_start;
  }
  PadRange range{start, 0};
  if (__builtin_add_overflow(start, h.data_length, &range.end)) return fail("range overflow");
  auto header = key.header();
  if (!header) return fail("read key header: " + header.error().text);
  if (auto ok = check_reserved_range(range, h.key_uid, header->key_len, log_path); !ok) return fail(ok.error());
  return {};
}

// The name sealed in the file's token, when the token opens under these keys.
std::optional<std::string> token_file_name(const std::optional<std::vector<std::uint8_t>>& token,
                                           const IntegrityKeys& keys, const FilePrefix& prefix) {
  if (!token) return std::nullopt;
  const auto ad = name_aad(prefix.key_uid, prefix.prefix_reserved, kAadKindName);
  auto name = decrypt_name_token(*token, keys, ad);
  if (!name) return std::nullopt;
  return std::move(*name);
}

DecryptResult decrypted(DecryptResult reply, const fs::path& output, const KeyUid& key_uid) {
  reply.ok = true;
  reply.message.reset();
  reply.output_path = path_display(output);
  reply.key_uid_hex = hex16(key_uid);
  return reply;
}

// Moves the decrypted temporary file to its final name, which must not be a
// folder, the encrypted file, the key file or a file of any key drive.
std::expected<void, std::string> finalize(StagedOutput& staged, const fs::path& target, int encrypted_fd,
                                          const KeyFile& key, const KeyDriveFiles& drive_files) {
  if (auto ok = refuse_folder_at_output(target); !ok) return std::unexpected("finalize output rename: " + ok.error());
  if (auto ok = drive_files.refuse_output(target); !ok)
    return std::unexpected("finalize output rename: " + ok.error().text);
  auto enc_st = stat_fd(encrypted_fd);
  if (!enc_st) return std::unexpected("finalize output rename: " + enc_st.error().text);
  if (auto ok = refuse_same_file(target, {&*enc_st, key.identity()}); !ok)
    return std::unexpected("finalize output rename: " + ok.error().text);
  if (auto ok = staged.move_to(target); !ok) return std::unexpected("finalize output rename: " + ok.error().text);
  return {};
}

// OCV3 and OCV2: the format writes the plaintext through its own exclusive
// temporary file to a staged name in the output folder; it takes its final
// name once the header has told that name.
std::expected<DecryptResult, std::string> decrypt_sealed(const AppState& state, SecretStore& pad_keys,
                                                         OpenedFile& file, const std::optional<std::string>& out_path,
                                                         DecryptResult reply) {
  const fs::path& encrypted = file.file.path;
  auto prefix = read_prefix(file.fd(), file.kind);
  if (!prefix) return std::unexpected(prefix.error());
  auto drive = dongle_with_key_uid(state.dongles, prefix->key_uid);
  if (!drive) return reply;
  KeyFile key = KeyFile::open(drive->key_path, pad_keys);
  auto keys = keys_of_key_file(key);
  if (!keys) return std::unexpected(keys.error());

  const fs::path folder = !out_path                          ? folder_of(encrypted)
                          : names_existing_folder(*out_path) ? fs::path(*out_path)
                                                             : folder_of(*out_path);
  std::optional<std::vector<std::uint8_t>> token;
  if (auto t = token_from_file_name(encrypted)) token = std::move(*t);
  const auto token_name = token_file_name(token, **keys, *prefix);

  if (auto ok = create_folders(folder); !ok)
    return std::unexpected(fmt::format("create output dir '{}': {}", path_display(folder), ok.error().text));
  StagedOutput staged(folder, file.kind == FormatKind::Ocv3 ? "ocv3tmp" : "ocv2tmp");

  std::optional<std::string> stored;
  std::uint64_t object_id = 0;
  std::uint64_t plaintext_len = 0;
  if (file.kind == FormatKind::Ocv3) {
    auto info = decrypt_ocv3_file(**keys, key, file.file, staged.path(), token);
    if (!info) return std::unexpected("decrypt(OCV3): " + info.error());
    stored = stored_header_name(info->header.name, info->header.name_len);
    object_id = info->header.file_object_id;
    plaintext_len = info->header.plaintext_len;
  } else {
    auto header = decrypt_ocv2_file(**keys, key, file.file, staged.path(), std::nullopt);
    if (!header) return std::unexpected("decrypt(OCV2): " + header.error());
    if (header->flags & kOcv2FlagHasName) stored = stored_header_name(header->name, header->name_len);
    object_id = header->file_object_id;
    plaintext_len = header->plaintext_len;
  }
  const std::string recovered = token_name ? *token_name : stored ? *stored : fmt::format("{:016x}", object_id);
  const fs::path target = folder / decrypted_output_name(recovered, object_id);
  if (auto ok = finalize(staged, target, file.fd(), key, KeyDriveFiles::of(state.dongles)); !ok)
    return std::unexpected(ok.error());

  reply.file_size = plaintext_len;
  return decrypted(std::move(reply), target, prefix->key_uid);
}

// OTP1 and ORVN: named after the encrypted file, or `outPath` itself.
std::expected<DecryptResult, std::string> decrypt_pad_stream(const AppState& state, SecretStore& pad_keys,
                                                             OpenedFile& file,
                                                             const std::optional<std::string>& out_path,
                                                             DecryptResult reply) {
  const fs::path& encrypted = file.file.path;
  auto header = read_pad_stream_header(file.fd(), file.kind);
  if (!header) return std::unexpected(header.error());
  auto drive = dongle_with_key_uid(state.dongles, header->key_uid);
  reply.file_size = header->data_length;
  if (!drive) return reply;

  const fs::path output = !out_path ? folder_of(encrypted) / pad_stream_output_name(encrypted)
                          : names_existing_folder(*out_path) ? fs::path(*out_path) / pad_stream_output_name(encrypted)
                                                             : fs::path(*out_path);
  if (auto ok = refuse_folder_at_output(output); !ok) return std::unexpected(ok.error());
  if (auto ok = KeyDriveFiles::of(state.dongles).refuse_output(output); !ok) return std::unexpected(ok.error().text);
  KeyFile key = KeyFile::open(drive->key_path, pad_keys);
  if (auto ok = check_pad_stream_range(key, *header, drive->log_path, file.kind); !ok)
    return std::unexpected(ok.error());
  if (file.kind == FormatKind::Otp1) {
    if (auto ok = decrypt_otp1_file(key, file.file, output); !ok)
      return std::unexpected("decrypt(OTP1): " + ok.error().display());
  } else if (auto ok = decrypt_orvn_payload(key, file.file, output, *header->orvn); !ok) {
    return std::unexpected(ok.error());
  }
  return decrypted(std::move(reply), output, header->key_uid);
}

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
  if (!file_path) return std::unexpected("missing parameter: filePath");
  const fs::path encrypted(*file_path);
  auto file = open_encrypted(encrypted, "open encrypted");
  if (!file) return std::unexpected(file.error());
  DecryptResult reply;
  reply.message = std::string(kInsertKeyDongle);
  reply.input_path = *file_path;
  reply.kind = kind_name(file->kind);
  if (file->kind == FormatKind::Ocv3 || file->kind == FormatKind::Ocv2)
    return decrypt_sealed(state, pad_keys, *file, out_path, std::move(reply));
  return decrypt_pad_stream(state, pad_keys, *file, out_path, std::move(reply));
}

std::expected<EncryptedHeaderInfo, std::string> parse_encrypted_header(const AppState& state, SecretStore& pad_keys,
                                                                       const std::optional<std::string>& path,
                                                                       const std::optional<std::string>& file_path) {
  const std::optional<std::string>& chosen = path ? path : file_path;
  if (!chosen) return std::unexpected("missing parameter: filePath");
  const fs::path encrypted(*chosen);
  auto file = open_encrypted(encrypted, "open encrypted file");
  if (!file) return std::unexpected(file.error());
  const int fd = file->fd();

  EncryptedHeaderInfo info;
  KeyUid key_uid{};
  // OCV3 looks for its key drive before it opens the header; the others after.
  std::optional<bool> drive_found;
  switch (file->kind) {
    case FormatKind::Ocv3: {
      auto prefix = read_prefix(fd, file->kind);
      if (!prefix) return std::unexpected(prefix.error());
      key_uid = prefix->key_uid;
      info.file_id = prefix->file_object_id;
      auto drive = dongle_with_key_uid(state.dongles, key_uid);
      drive_found = drive.has_value();
      if (!drive) {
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
    case FormatKind::Ocv2: {
      auto prefix = read_prefix(fd, file->kind);
      if (!prefix) return std::unexpected(prefix.error());
      auto st = stat_fd(fd);
      if (!st) return std::unexpected("stat: " + st.error().text);
      const auto len = static_cast<std::uint64_t>(st->st_size);
      if (len < kOcv2Overhead) return std::unexpected("truncated OCV2");
      key_uid = prefix->key_uid;
      info = ocv2_info(*prefix, len);
      break;
    }
    case FormatKind::Otp1:
    case FormatKind::Orvn: {
      auto header = read_pad_stream_header(fd, file->kind);
      if (!header) return std::unexpected(header.error());
      key_uid = header->key_uid;
      if (header->otp1) {
        const std::uint64_t pad_offset = header->otp1->pad_offset;
        info.file_size = header->data_length;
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
  info.kind = kind_name(file->kind);
  info.key_uid_hex = hex16(key_uid);
  info.uid_matches = drive_found ? *drive_found : dongle_with_key_uid(state.dongles, key_uid).has_value();
  return info;
}

void register_decrypt_commands(Dispatcher& d) {
  d.add("decrypt_encrypted_file", keys(opt_path("filePath"), opt_path("outPath")),
        [](App& app, std::optional<std::string> file_path, std::optional<std::string> out_path) {
          return decrypt_encrypted_file(app.state, *app.platform.secrets, file_path, out_path);
        });
  d.add("parse_encrypted_header", keys(opt_path("path"), opt_path("filePath")),
        [](App& app, std::optional<std::string> path, std::optional<std::string> file_path) {
          return parse_encrypted_header(app.state, *app.platform.secrets, path, file_path);
        });
}

}  // namespace qs
