#include "vault_ops/legacy_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/ct.hpp"
#include "files/temp_file.hpp"
#include "formats/byte_stream.hpp"
#include "formats/file_prefix.hpp"
#include "formats/format_common.hpp"
#include "formats/name_token.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "formats/output_name.hpp"
#include "formats/output_target.hpp"
#include "formats/payload_stream.hpp"
#include "key_pad/key_header.hpp"
#include "platform/folder_io.hpp"
#include "vault/store_layout.hpp"
#include "vault_ops/output_names.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

using Kind = SelectableObject::Kind;

constexpr std::uint8_t kMarkFile = 0;
constexpr std::uint8_t kMarkFolder = 1;

void log_line(std::string_view text) { fmt::print(stderr, "{}{}\n", kLegacyIndexLog, text); }

// One object file of the primary's d folder.
struct LegacyObject {
  fs::path path;
  std::string file_name;
  bool ocv3 = false;
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::uint8_t mark = kMarkFile;
  std::string display;
};

// What the header of one object file says, before its display name.
struct OpenedObject {
  LegacyObject object;
  std::string stored;  // the name its header stores, or its id
  KeyUid key_uid{};
};

bool has_orvx_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && iequals_ascii(name.substr(dot + 1), "orvx");
}

// The header of one object file, checked; nothing for a file of another
// vault or another format.
std::expected<std::optional<OpenedObject>, std::string> open_object(const IntegrityKeys& keys,
                                                                     const fs::path& path, std::uint64_t vault_id,
                                                                     std::span<const std::uint8_t> token) {
  auto file = EncryptedFile::open(path);
  if (!file) return fail("open object", file.error());
  auto size = fd_size(file->get());
  if (!size) return fail("stat object", size.error());
  FileMagic magic{};
  if (auto ok = pread_exact(file->get(), magic, 0); !ok) return fail("read magic", ok.error());
  const bool ocv3 = magic == kMagicOcv3;
  if (!ocv3 && magic != kMagicOcv2) return std::optional<OpenedObject>();

  std::array<std::uint8_t, kFilePrefixLen> prefix_bytes{};
  if (auto ok = pread_exact(file->get(), prefix_bytes, 0); !ok) return fail("read prefix", ok.error());
  OpenedObject out;
  out.object.path = path;
  out.object.ocv3 = ocv3;
  if (ocv3) {
    auto prefix = check_ocv3_magic_version(prefix_bytes);
    if (!prefix) return fail(std::move(prefix.error()));
    if (prefix->prefix_reserved != vault_id) return std::optional<OpenedObject>();
    std::array<std::uint8_t, kHeaderV3BlockLen> block{};
    if (auto ok = pread_exact(file->get(), block, kFilePrefixLen); !ok) return fail("read header_block", ok.error());
    auto h = open_header_v3(block, keys, header_aad(prefix->key_uid, vault_id, prefix->file_object_id, kAadKindV3));
    if (!h) return fail("decrypt header: " + h.error());
    if (!ct_equal(name_token_digest(token), h->binding_hash))
      return fail("OCV3 token binding failed (filename token does not match header)");
    if (h->key_uid != prefix->key_uid) return fail("OCV3 header key_uid mismatch");
    if (h->file_object_id != prefix->file_object_id) return fail("OCV3 header file_object_id mismatch");
    out.object.id = prefix->file_object_id;
    out.object.parent = h->header_reserved;
    out.object.mark = h->reserved_1[0];
    out.key_uid = prefix->key_uid;
    out.stored = v3_display_name(*h);
  } else {
    auto prefix = parse_prefix_v2(prefix_bytes);
    if (!prefix) return fail(std::move(prefix.error()));
    if (prefix->prefix_reserved != vault_id) return std::optional<OpenedObject>();
    std::array<std::uint8_t, kHeaderV2BlockLen> block{};
    if (auto ok = pread_exact(file->get(), block, kFilePrefixLen); !ok) return fail("read header_block", ok.error());
    if (*size < kOcv2Overhead) return fail("truncated OCV2 file");
    auto h = open_header_v2(block, keys, header_aad(prefix->key_uid, vault_id, prefix->file_object_id, kAadKindV2));
    if (!h) return fail("decrypt header: " + h.error());
    out.object.id = prefix->file_object_id;
    out.object.parent = h->header_reserved;
    out.object.mark = h->reserved_2[0];
    out.key_uid = prefix->key_uid;
    out.stored = v2_display_name(*h);
  }
  return std::optional<OpenedObject>(std::move(out));
}

// Every object file of the primary's d folder that opens, by object id:
// ordered by display name and then id, a later one taking the place of an
// earlier one with the same id.
std::map<std::uint64_t, LegacyObject> index_objects(const VaultContext& ctx) {
  std::map<std::uint64_t, LegacyObject> index;
  const fs::path folder = legacy_object_folder(ctx.primary_folder);
  auto dir = open_fd(to_long_path(folder), O_RDONLY | O_DIRECTORY);
  if (!dir) {
    log_line(fmt::format("read_dir('{}') failed: {}", path_display(folder), dir.error().text));
    return index;
  }
  std::vector<LegacyObject> found;
  for (const FolderEntry& e : read_folder_entries(dir->get())) {
    if (!is_valid_utf8(e.name) || !has_orvx_extension(e.name)) continue;
    const fs::path path = folder / e.name;
    struct stat st {};
    if (::stat(to_long_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto skipping = [&](std::string_view why) {
      log_line(fmt::format("skipping '{}' due to error: {}", path_display(path), why));
    };
    auto token = token_from_file_name(path);
    if (!token) {
      if (token.error().kind == TokenNameError::Kind::Decode) skipping("decode filename token: " + token.error().text);
      continue;
    }
    auto opened = open_object(ctx.integrity(), path, ctx.vault_id, *token);
    if (!opened) {
      skipping(opened.error());
      continue;
    }
    if (!*opened) continue;
    OpenedObject& o = **opened;
    std::string recovered = o.stored;
    if (o.object.mark != kMarkFolder && !token->empty() && (*token)[0] != kCompactTokenMarker) {
      if (auto name = decrypt_name_token(*token, ctx.integrity(), name_aad(o.key_uid, ctx.vault_id, kAadKindName)))
        recovered = std::move(*name);
    }
    o.object.file_name = e.name;
    o.object.display = legacy_display_name(recovered, o.object.mark == kMarkFolder, o.object.id);
    found.push_back(std::move(o.object));
  }
  std::stable_sort(found.begin(), found.end(), [](const LegacyObject& a, const LegacyObject& b) {
    return a.display != b.display ? a.display < b.display : a.id < b.id;
  });
  for (LegacyObject& o : found) index[o.id] = std::move(o);
  return index;
}

// A sink that keeps nothing: the verification of a payload.
class DiscardSink final : public ByteSink {
 public:
  IoResult<void> write_all(std::span<const std::uint8_t>) override { return {}; }
};

// What the copies of one object must agree on.
struct CopyFacts {
  std::uint64_t object_id = 0;
  std::uint64_t plaintext_len = 0;
  friend bool operator==(const CopyFacts&, const CopyFacts&) = default;
};

// An OCV3 object read through: its header, its length and every chunk
// authenticated; no plaintext leaves memory.
std::expected<CopyFacts, std::string> verify_ocv3(const IntegrityKeys& keys, KeyFile& key, const fs::path& path) {
  auto file = EncryptedFile::open(path);
  if (!file) return fail("open encrypted", file.error());
  auto info = open_ocv3_header(keys, *file, std::nullopt);
  if (!info) return fail(std::move(info.error()));
  const HeaderV3& h = info->header;
  auto size = fd_size(file->get());
  if (!size) return fail("stat encrypted", size.error());
  if (h.plaintext_len != 0 && h.chunk_size == 0) return fail("chunk_size must be > 0");
  const auto stored = h.plaintext_len == 0 ? std::optional<std::uint64_t>(0)
                                           : payload_stored_len(h.plaintext_len, h.chunk_size);
  std::uint64_t expected = 0;
  if (!stored || __builtin_add_overflow(*stored, kOcv3PayloadOffset, &expected) || *size != expected)
    return fail("OCV3 file length mismatch (truncated or malformed)");
  auto slice = key.slice64(kKeyHeaderLen, h.slice_offset);
  if (!slice) return fail(std::move(slice.error()));
  const SecretBytes file_key =
      derive_file_aead_key(slice->span(), info->key_uid, info->prefix_reserved, info->file_object_id);
  slice->clear();
  if (::lseek(file->get(), static_cast<off_t>(kOcv3PayloadOffset), SEEK_SET) < 0)
    return fail("seek payload", IoError::from_errno(errno));
  FdSource in(file->get());
  DiscardSink out;
  const auto aad = payload_aad(info->key_uid, info->prefix_reserved, info->file_object_id, h);
  if (auto ok = decrypt_payload_chunks(file_key.span(), h.nonce_prefix, aad, h.chunk_size, h.plaintext_len, in, out);
      !ok)
    return fail(std::move(ok.error()));
  return CopyFacts{info->file_object_id, h.plaintext_len};
}

// One copy verified in full by the format its own magic names.
std::expected<CopyFacts, std::string> verify_copy(const IntegrityKeys& keys, KeyFile& key, const fs::path& path) {
  auto fd = open_regular_fd(to_long_path(path), O_RDONLY);
  if (!fd) return fail("open encrypted", fd.error());
  FileMagic magic{};
  if (auto ok = pread_exact(fd->get(), magic, 0); !ok) return fail("read magic", ok.error());
  if (magic == kMagicOcv3) return verify_ocv3(keys, key, path);
  auto h = decrypt_ocv2_into(keys, path, std::nullopt);
  if (!h) return fail(std::move(h.error()));
  return CopyFacts{h->file_object_id, h->plaintext_len};
}

bool names_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(to_long_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every active and online copy of the object verified and agreeing with the
// primary's; the first problem is the file's message.
std::optional<std::string> check_copies(VaultContext& ctx, const LegacyObject& o) {
  auto primary = verify_copy(ctx.integrity(), ctx.drive.file, o.path);
  if (!primary) return "Integrity check failed on primary location: " + primary.error();
  std::vector<const LocationInfo*> locations{&ctx.primary};
  for (const LocationInfo& m : ctx.mirrors) locations.push_back(&m);
  for (const LocationInfo* l : locations) {
    const fs::path copy = legacy_object_folder(vault_folder(fs::path(l->locator), ctx.vault_id)) / o.file_name;
    // The primary's copy was read through just now.
    if (copy == o.path) continue;
    if (!names_regular_file(copy)) return fmt::format("Missing encrypted copy at location '{}'", l->display_name);
    auto facts = verify_copy(ctx.integrity(), ctx.drive.file, copy);
    if (!facts) return fmt::format("Integrity check failed at location '{}': {}", l->display_name, facts.error());
    if (*facts != *primary) return fmt::format("Integrity mismatch across locations ({}).", l->display_name);
  }
  return std::nullopt;
}

// The primary's copy decrypted beside its final name and moved onto the
// first free clash name.
std::expected<fs::path, std::string> decrypt_copy(VaultContext& ctx, const LegacyObject& o, const fs::path& folder) {
  auto file = EncryptedFile::open(o.path);
  if (!file) return fail("open encrypted", file.error());
  StagedOutput staged(folder, "legacydec");
  if (o.ocv3) {
    if (auto ok = decrypt_ocv3_file(ctx.integrity(), ctx.drive.file, *file, staged.path(), std::nullopt); !ok)
      return fail("decrypt(OCV3): " + ok.error());
  } else if (auto ok = decrypt_ocv2_file(ctx.integrity(), ctx.drive.file, *file, staged.path(), std::nullopt); !ok) {
    return fail("decrypt(OCV2): " + ok.error());
  }
  auto placed = place_without_replacing(folder, o.display,
                                        [&](const fs::path& p) { return rename_no_replace(staged.path(), p); });
  if (!placed) return fail("finalize output rename", placed.error());
  return std::move(*placed);
}

}  // namespace

fs::path legacy_object_folder(const fs::path& vault_folder) { return vault_folder / kLegacyObjectFolderName; }

std::string v3_display_name(const HeaderV3& h) {
  return stored_header_name(h.name, h.name_len).value_or(fmt::format("{:016x}.bin", h.file_object_id));
}

std::string v2_display_name(const HeaderV2& h) {
  if (!(h.flags & kOcv2FlagHasName)) return fmt::format("{:016x}.bin", h.file_object_id);
  return stored_header_name(h.name, h.name_len).value_or(fmt::format("{:016x}.bin", h.file_object_id));
}

std::string legacy_display_name(std::string_view recovered, bool is_folder, std::uint64_t object_id) {
  std::string name = sanitize_output_name(recovered, "file");
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) name += ".bin";
  if (is_folder && (name.ends_with(".bin") || name.ends_with(".BIN"))) name.resize(name.size() - 4);
  if (name.size() <= kLegacyNameMax) return name;
  const std::size_t cut_at = name.rfind('.');
  if (cut_at == std::string::npos || cut_at == 0) return std::string(utf8_prefix(name, kLegacyNameMax));
  const std::string_view ext = std::string_view(name).substr(cut_at + 1);
  if (ext.size() + 1 >= kLegacyNameMax) return fmt::format("{:016x}.bin", object_id);
  const std::string_view stem = utf8_prefix(std::string_view(name).substr(0, cut_at), kLegacyNameMax - ext.size() - 1);
  return fmt::format("{}.{}", stem, ext);
}

std::expected<std::vector<DecryptObjectResult>, std::string> decrypt_legacy_vault_objects(
    VaultContext& ctx, const std::vector<std::string>& ids, const fs::path& dest) {
  const std::map<std::uint64_t, LegacyObject> objects = index_objects(ctx);
  SelectionIndex selection;
  for (const auto& [id, o] : objects) {
    const Kind kind = o.mark == kMarkFile ? Kind::File : o.mark == kMarkFolder ? Kind::Folder : Kind::Other;
    selection[id] = SelectableObject{kind, o.parent, o.display, o.display};
  }
  Placements placements;
  std::vector<DecryptObjectResult> results = place_selection(selection, ids, placements);
  for (const auto& [id, placement] : placements) {
    const LegacyObject& o = objects.at(id);
    if (auto problem = check_copies(ctx, o)) {
      results.push_back(failed_entry(id, o.display, std::move(*problem)));
      continue;
    }
    const fs::path folder = placement.folder.empty() ? dest : dest / placement.folder;
    if (!stays_below(dest, folder / o.display))
      return fail(fmt::format("create output dir '{}': output path leaves the destination folder", path_display(folder)));
    std::error_code ec;
    fs::create_directories(to_long_path(folder), ec);
    if (ec) return fail(fmt::format("create output dir '{}': {}", path_display(folder), errno_text(ec.value())));
    auto written = decrypt_copy(ctx, o, folder);
    if (!written) {
      results.push_back(failed_entry(id, o.display, "Decrypt failed: " + written.error()));
      continue;
    }
    results.push_back(DecryptObjectResult{object_id_hex(id), o.display, true, std::nullopt, path_display(*written)});
  }
  return results;
}

}  // namespace qs
