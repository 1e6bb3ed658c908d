/*
 * Reads vaults kept in the older layout, where files and folders alike are single encrypted
 * objects in one flat folder, and decrypts a selection of them into a destination folder.
 * index_objects opens the headers first and yields a map by object id, from which
 * decrypt_legacy_vault_objects builds the selection tree and gets a placement for each file to
 * write. Each placed object then has its copies checked across the locations before its primary
 * copy is decrypted. A header that won't open costs only a log line and a bad copy only a failed
 * result, while trouble with an output folder ends the whole command. The KeyFile of the context's
 * drive serves both the copy checks and the decryption.
 */
#include "vault_ops/legacy_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "formats/byte_stream.hpp"
#include "formats/file_prefix.hpp"
#include "formats/format_common.hpp"
#include "formats/loose_decrypt.hpp"
#include "formats/name_token.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "formats/output_name.hpp"
#include "platform/folder_walk.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_ops/output_names.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

using Kind = SelectableObject::Kind;

// The mark is one byte of the decrypted header, reserved_1[0] in OCV3 and reserved_2[0] in OCV2. A
// value other than these two is kept as it is and becomes Kind::Other in the selection.
constexpr std::uint8_t kMarkFile = 0;
constexpr std::uint8_t kMarkFolder = 1;

void log_line(std::string_view text) { fmt::print(stderr, "{}{}\n", kLegacyIndexLog, text); }

// One object file of the primary's d folder.
struct LegacyObject {
  fs::path path;
  std::string file_name;
  std::uint64_t id = 0;
  // The object id of the folder holding this one. The folder on disk is flat, so this link alone
  // gives the tree its shape.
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

// Runs on the listing, before a file is opened, so a name that is not UTF-8 drops out without a
// log line.
bool is_object_file_name(const FolderEntry& e) { return is_valid_utf8(e.name) && is_loose_encrypted_name(e.name); }

// The header of one object file, checked; nothing for a file of another
// vault or another format.
std::expected<std::optional<OpenedObject>, std::string> open_object(const IntegrityKeys& keys, const fs::path& path,
                                                                    std::uint64_t vault_id,
                                                                    std::span<const std::uint8_t> token) {
  auto file = EncryptedFile::open(path);
  if (!file) return fail("open object", file.error());
  const int fd = file->get();
  auto size = fd_size(fd);
  if (!size) return fail("stat object", size.error());
  FileMagic magic{};
  if (auto ok = pread_exact(fd, magic, 0); !ok) return fail("read magic", ok.error());
  const bool ocv3 = magic == kMagicOcv3;
  // An empty optional means "not ours" and is passed over silently by index_objects, while an
  // error is logged with its reason. Keep the two apart when adding a check.
  if (!ocv3 && magic != kMagicOcv2) return std::optional<OpenedObject>();

  auto prefix_bytes = read_file_prefix(fd);
  if (!prefix_bytes) return fail(std::move(prefix_bytes.error()));
  OpenedObject out;
  out.object.path = path;
  if (ocv3) {
    auto prefix = check_ocv3_magic_version(*prefix_bytes);
    if (!prefix) return fail(std::move(prefix.error()));
    // The vault id stands in the prefix in clear, so a file of another vault is told apart here,
    // before its header is decrypted. Done later, it would show up as a decryption error in the
    // log instead of being passed over.
    if (prefix->prefix_reserved != vault_id) return std::optional<OpenedObject>();
    auto block = read_header_block_v3(fd);
    if (!block) return fail(std::move(block.error()));
    // The prefix's key uid and object id go into the associated data together with the vault id,
    // so a prefix altered in any of them no longer opens its header.
    auto h = open_header_v3(*block, keys, header_aad(prefix->key_uid, vault_id, prefix->file_object_id, kAadKindV3));
    if (!h) return fail("decrypt header: " + h.error());
    if (auto ok = check_ocv3_binding(*h, token); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_ocv3_identity(*prefix, *h); !ok) return fail(std::move(ok.error()));
    out.object.id = prefix->file_object_id;
    // header_reserved carries the parent's id in both formats, just as prefix_reserved carries the
    // vault's.
    out.object.parent = h->header_reserved;
    out.object.mark = h->reserved_1[0];
    out.key_uid = prefix->key_uid;
    out.stored = v3_display_name(*h);
  } else {
    auto prefix = parse_prefix_v2(*prefix_bytes);
    if (!prefix) return fail(std::move(prefix.error()));
    if (prefix->prefix_reserved != vault_id) return std::optional<OpenedObject>();
    auto block = read_header_block_v2(fd);
    if (!block) return fail(std::move(block.error()));
    // The smallest length an OCV2 file can have is checked here. The body is not read while
    // indexing; verify_copy does that for the objects that are placed.
    if (*size < kOcv2Overhead) return fail("truncated OCV2 file");
    auto h = open_header_v2(*block, keys, header_aad(prefix->key_uid, vault_id, prefix->file_object_id, kAadKindV2));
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
  auto entries = list_folder(folder, {.follow_top = true, .keep = is_object_file_name});
  // An unreadable folder gives an empty index, not an error, so the caller goes on as for a vault
  // without objects.
  if (!entries) {
    log_line(fmt::format("read_dir('{}') failed: {}", path_display(folder), errno_text(entries.error())));
    return index;
  }
  std::vector<LegacyObject> found;
  for (const FolderEntry& e : *entries) {
    const fs::path path = folder / e.name;
    struct stat st {};
    // stat follows links, so a link to a regular file is indexed like the file itself.
    if (::stat(to_long_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto skipping = [&](std::string_view why) {
      log_line(fmt::format("skipping '{}' due to error: {}", path_display(path), why));
    };
    auto token = token_from_file_name(path);
    if (!token) {
      // Only a name that fails to decode is logged. The other token errors leave the file out
      // without a word.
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
    // The name token in the file name takes precedence over the header's name, but only for
    // objects not marked as folders and only when its first byte is not the compact marker. If it
    // does not decrypt, the header's name stays.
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
  // Assignment lets the last one win: if id 5 occurs as "a.txt" and as "b.txt", the sort puts
  // "b.txt" later and that one stays. With equal names too, the stable sort leaves the choice to
  // listing order.
  for (LegacyObject& o : found) index[o.id] = std::move(o);
  return index;
}

// A sink that keeps nothing: the verification of a payload.
class DiscardSink final : public ByteSink {
 public:
  // Never fails, so an error from read_into comes from the payload and not from the writing.
  IoResult<void> write_all(std::span<const std::uint8_t>) override { return {}; }
};

// What the copies of one object must agree on.
struct CopyFacts {
  std::uint64_t object_id = 0;
  std::uint64_t plaintext_len = 0;
  friend bool operator==(const CopyFacts&, const CopyFacts&) = default;
};

// One copy verified in full by the format its own magic names: OCV3 its
// header, length and every chunk authenticated (no plaintext leaves memory),
// OCV2 its tag over the whole file.
std::expected<CopyFacts, std::string> verify_copy(const IntegrityKeys& keys, KeyFile& key, const fs::path& path) {
  auto file = EncryptedFile::open(path);
  if (!file) return fail("open encrypted", file.error());
  FileMagic magic{};
  if (auto ok = pread_exact(file->get(), magic, 0); !ok) return fail("read magic", ok.error());
  if (magic == kMagicOcv3) {
    // No token is passed in, here or for OCV2 below; the OCV2 branch takes it from the path's own
    // file name, so a copy must be checked under its real name.
    auto info = open_ocv3_header(keys, *file, std::nullopt);
    if (!info) return fail(std::move(info.error()));
    auto payload = Ocv3PayloadReader::open(key, file->get(), *info);
    if (!payload) return fail(std::move(payload.error()));
    DiscardSink nowhere;
    if (auto ok = payload->read_into(nowhere); !ok) return fail(std::move(ok.error()));
    return CopyFacts{info->file_object_id, info->header.plaintext_len};
  }
  auto token = binding_token(std::nullopt, path, "decode token from name");
  if (!token) return fail(std::move(token.error()));
  auto verified = verify_ocv2(keys, file->get(), *token);
  if (!verified) return fail(std::move(verified.error()));
  return CopyFacts{verified->header.file_object_id, verified->header.plaintext_len};
}

bool names_regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(to_long_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every active and online copy of the object verified and agreeing with the
// primary's; the first problem is the file's message.
std::optional<std::string> check_copies(VaultContext& ctx, const LegacyObject& o) {
  // Comes first because its id and length are the reference for the other copies. Contents are not
  // compared byte by byte: each copy is authenticated on its own.
  auto primary = verify_copy(ctx.integrity(), ctx.drive.file, o.path);
  if (!primary) return "Integrity check failed on primary location: " + primary.error();
  std::vector<const LocationInfo*> locations{&ctx.primary};
  for (const LocationInfo& m : ctx.mirrors) locations.push_back(&m);
  for (const LocationInfo* l : locations) {
    // Copies are matched by file name, so a mirror must hold the object under the same name as the
    // primary.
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

}  // namespace

fs::path legacy_object_folder(const fs::path& vault_folder) { return vault_folder / kLegacyObjectFolderName; }

std::string v3_display_name(const HeaderV3& h) {
  // The fallback is the id as 16 hex digits: 0x2a gives "000000000000002a.bin".
  return stored_header_name(h.name, h.name_len).value_or(fmt::format("{:016x}.bin", h.file_object_id));
}

std::string v2_display_name(const HeaderV2& h) {
  if (!(h.flags & kOcv2FlagHasName)) return fmt::format("{:016x}.bin", h.file_object_id);
  return stored_header_name(h.name, h.name_len).value_or(fmt::format("{:016x}.bin", h.file_object_id));
}

std::string legacy_display_name(std::string_view recovered, bool is_folder, std::uint64_t object_id) {
  std::string name = sanitize_output_name(recovered, "file");
  const std::size_t dot = name.rfind('.');
  // A leading dot does not count as an extension. If sanitizing leaves them alone, "notes" becomes
  // "notes.bin" and ".profile" becomes ".profile.bin".
  if (dot == std::string::npos || dot == 0) name += ".bin";
  // Takes off the ending just added, so a folder "notes" is "notes" again; a folder really named
  // "old.bin" also becomes "old". A folder "photos.v1" has a dot already and passes through
  // unchanged.
  if (is_folder && (name.ends_with(".bin") || name.ends_with(".BIN"))) name.resize(name.size() - 4);
  if (name.size() <= kLegacyNameMax) return name;
  const std::size_t cut_at = name.rfind('.');
  if (cut_at == std::string::npos || cut_at == 0) return std::string(utf8_prefix(name, kLegacyNameMax));
  const std::string_view ext = std::string_view(name).substr(cut_at + 1);
  // An extension that leaves no room for even one byte of stem makes the id the name. This also
  // keeps the subtraction below from wrapping round.
  if (ext.size() + 1 >= kLegacyNameMax) return fmt::format("{:016x}.bin", object_id);
  // Lengths are in bytes: with the extension "txt" the stem gets kLegacyNameMax - 4, which leaves
  // room for the dot and the three letters.
  const std::string_view stem = utf8_prefix(std::string_view(name).substr(0, cut_at), kLegacyNameMax - ext.size() - 1);
  return fmt::format("{}.{}", stem, ext);
}

std::expected<std::vector<DecryptObjectResult>, std::string> decrypt_legacy_vault_objects(
    const AppState& state, SecretStore& pad_keys, VaultContext& ctx, const std::vector<std::string>& ids,
    const fs::path& dest) {
  const std::map<std::uint64_t, LegacyObject> objects = index_objects(ctx);
  SelectionIndex selection;
  for (const auto& [id, o] : objects) {
    const Kind kind = o.mark == kMarkFile ? Kind::File : o.mark == kMarkFolder ? Kind::Folder : Kind::Other;
    selection[id] = SelectableObject{kind, o.parent, o.display, o.display};
  }
  Placements placements;
  std::vector<DecryptObjectResult> results = place_selection(selection, ids, placements);
  LooseKeyFiles key_files(pad_keys);
  key_files.lend(ctx.drive.file);
  // A file takes the name its decryption gives it, in the place of a file
  // there, unless an earlier file of this command took that path: then the
  // first clash name that none took, so no file written here is lost.
  std::set<fs::path> written;
  const OutputPathRule path_rule = [&](const fs::path& folder, const std::string& name) {
    // Only paths written by this command are looked up, not the disk, which is how a file already
    // there gets replaced.
    for (const std::string& candidate : clash_names(name))
      if (!written.contains(folder / candidate)) return folder / candidate;
    return folder / clash_fallback_name(name);
  };
  for (const auto& [id, placement] : placements) {
    const LegacyObject& o = objects.at(id);
    if (auto problem = check_copies(ctx, o)) {
      results.push_back(failed_entry(id, o.display, std::move(*problem)));
      continue;
    }
    const fs::path folder = placement.folder.empty() ? dest : dest / placement.folder;
    // Checked before the folders are created, so a placement leading outside the destination makes
    // nothing there.
    if (!stays_below(dest, folder / o.display))
      return fail(
          fmt::format("create output dir '{}': output path leaves the destination folder", path_display(folder)));
    std::error_code ec;
    fs::create_directories(to_long_path(folder), ec);
    if (ec) return fail(fmt::format("create output dir '{}': {}", path_display(folder), errno_text(ec.value())));
    auto decrypted = decrypt_loose_file(state, key_files, o.path, folder.native(), path_rule);
    if (!decrypted) {
      results.push_back(failed_entry(id, o.display, "Decrypt failed: " + decrypted.error()));
      continue;
    }
    // Success without an output path means the key was not at hand. It is reported for this object
    // alone and the loop goes on.
    if (!decrypted->output) {
      results.push_back(failed_entry(id, o.display, std::string(kInsertKeyDongle)));
      continue;
    }
    // Recorded only after success, so a failed decryption does not use up a name that a later file
    // could take.
    written.insert(*decrypted->output);
    results.push_back(
        DecryptObjectResult{object_id_hex(id), o.display, true, std::nullopt, path_display(*decrypted->output)});
  }
  return results;
}

}  // namespace qs
