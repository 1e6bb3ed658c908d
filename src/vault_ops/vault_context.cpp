/*
 * Builds the state a vault command works with, then allocates ids and writes files through it. A
 * drive is picked and opened, its catalogue gives the locations and the second-factor flag, and
 * the first usable location becomes the primary while the others become mirrors. Folders are
 * prepared next, and the key set is loaded last. Id allocation looks only at the primary, and
 * writes must succeed there before a mirror is tried, so the primary decides the outcome.
 */
#include "vault_ops/vault_context.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "files/atomic_write.hpp"
#include "key_pad/dongle_pick.hpp"
#include "vault/catalogue/locator_path.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/second_factor/unlock_set.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr int kIdDraws = 64;

// A MASTER wins under both rules. The empty result carries no text, because the caller words the
// failure by the rule it asked for.
std::optional<DongleRecord> pick_drive(const AppState& state, DriveRule rule) {
  if (auto master = first_master_dongle(state.dongles)) return master;
  if (rule == DriveRule::MasterElseSlave) return first_slave_dongle(state.dongles);
  return std::nullopt;
}

struct VaultView {
  std::vector<LocationInfo> locations;
  bool requires_totp = false;
};

// One load of the catalogue: the vault's live locations and its second-factor flag.
std::expected<VaultView, std::string> vault_view(DriveKey& drive, std::uint64_t vault_id) {
  auto key = derive_vdir_key(drive.file);
  if (!key) return std::unexpected("list locations: " + key.error().text);
  auto dir = load_vdir(drive.drive.log_path, key->key.span());
  if (!dir) return std::unexpected("list locations: " + dir.error().text);
  VaultView view;
  // The first live entry with this id decides. A vault that is absent or marked deleted leaves the
  // flag false, so it is the location check that stops it later.
  for (const VaultEntry& v : dir->vaults)
    if (!v.deleted && v.vault_id == vault_id) {
      view.requires_totp = v.requires_totp;
      break;
    }
  view.locations = location_infos_for_vault(dir->locations, vault_id);
  return view;
}

// Whether anything stands at the path; only "not found" counts as free.
std::expected<bool, std::string> path_taken(const fs::path& path, std::string_view what) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink still counts as taken.
  if (::lstat(to_long_path(path).c_str(), &st) == 0) return true;
  const int err = errno;
  // A missing parent folder gives ENOENT too, so ids count as free while the node folder does not
  // exist yet.
  if (err == ENOENT) return false;
  return std::unexpected(fmt::format("stat {} '{}': {}", what, path_display(path), errno_text(err)));
}

// Draws a candidate, lets `adjust` move it off reserved values, and accepts it once it is neither
// covered nor present at `path_of(id)`. Nothing is created here, so the id stays unclaimed until
// the caller writes its file.
template <class Adjust, class PathOf>
std::expected<std::uint64_t, std::string> draw_free_id(Adjust adjust, PathOf path_of, std::string_view what,
                                                       std::string_view exhausted, const CoveredIds& covered = {},
                                                       const IdDraw& draw = {}) {
  for (int i = 0; i < kIdDraws; ++i) {
    const std::uint64_t id = adjust(draw ? draw() : random_u64());
    // A covered id uses up one of the 64 draws, just as a taken path does.
    if (covered.contains(id)) continue;
    auto taken = path_taken(path_of(id), what);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return id;
  }
  return std::unexpected(std::string(exhausted));
}

void make_folders(const fs::path& vault, StoreFolders folders) {
  if (folders == StoreFolders::None) return;
  std::error_code ignored;
  // create_directories also makes missing parents, the vault folder included, and an existing
  // folder is no error.
  fs::create_directories(to_long_path(node_folder(vault)), ignored);
  if (folders == StoreFolders::NodesAndBlobs) fs::create_directories(to_long_path(blob_folder(vault)), ignored);
}

}  // namespace

std::vector<fs::path> VaultContext::mirror_folders() const {
  std::vector<fs::path> out;
  out.reserve(mirrors.size());
  for (const auto& m : mirrors) out.push_back(vault_folder(fs::path(m.locator), vault_id));
  return out;
}

VaultCopies VaultContext::copies() const { return VaultCopies{primary_folder, mirror_folders()}; }

std::expected<VaultContext, std::string> open_vault_context(const AppState& state, SecretStore& pad_keys,
                                                            std::uint64_t vault_id, const ContextRules& rules) {
  auto record = pick_drive(state, rules.drive);
  if (!record)
    return std::unexpected(std::string(rules.drive == DriveRule::MasterOnly ? kNoMasterDongle : kNoKeyDongle));
  return open_vault_context_on(state, open_drive_key(*record, pad_keys), vault_id, rules);
}

std::expected<VaultContext, std::string> open_vault_context_on(const AppState& state, DriveKey drive,
                                                               std::uint64_t vault_id, const ContextRules& rules) {
  // `drive` is moved from here on, so later steps must go through ctx.drive and ctx.key_uid().
  VaultContext ctx{std::move(drive), vault_id, {}, {}, {}, {}, rules.folders, {}, {}};

  auto view = vault_view(ctx.drive, vault_id);
  if (!view) return std::unexpected(std::move(view.error()));
  // Checked before the folders are made, so a locked vault leaves its locations untouched.
  if (view->requires_totp && !is_vault_unlocked(state.unlocked_vaults, ctx.key_uid(), vault_id))
    return std::unexpected(std::string(kVaultLocked2fa));

  std::vector<LocationInfo> usable;
  for (auto& row : active_online_locations(view->locations))
    if (locator_is_native_absolute(row.locator)) usable.push_back(std::move(row));
  if (usable.empty()) return std::unexpected(std::string(kNoUsableLocation));
  // With usable rows A, B and C, A becomes the primary and B and C the mirrors. The empty check
  // above is what makes front() and begin() + 1 valid.
  ctx.primary = std::move(usable.front());
  ctx.mirrors.assign(std::make_move_iterator(usable.begin() + 1), std::make_move_iterator(usable.end()));
  ctx.primary_folder = vault_folder(fs::path(ctx.primary.locator), vault_id);

  // Needs ctx.primary_folder, so it has to come after the primary is chosen.
  if (auto made = make_primary_folders(ctx, rules); !made) return std::unexpected(std::move(made.error()));

  if (auto tail = ctx.drive.file.tail(); !tail) return std::unexpected(std::move(tail.error()));
  auto keys = keys_of_key_file(ctx.drive.file);
  if (!keys) return std::unexpected(std::move(keys.error()));
  // Two layers are tested: the outer one holds an error text, the inner one is empty when there is
  // no key set. integrity() dereferences ctx.keys unchecked, so a context must not leave here
  // without one.
  if (!*keys) return std::unexpected(std::string(kKeysNotInitialized));
  ctx.keys = std::move(*keys);
  return ctx;
}

std::expected<void, std::string> make_primary_folders(VaultContext& ctx, const ContextRules& rules) {
  // Set before any folder is made, because write_to_locations reads it later to choose the
  // mirrors' folders.
  ctx.folders = rules.folders;
  if (rules.folder_failure == FolderFailure::Fail && rules.folders != StoreFolders::None) {
    const fs::path n = node_folder(ctx.primary_folder);
    std::error_code ec;
    fs::create_directories(to_long_path(n), ec);
    if (ec)
      return std::unexpected(fmt::format("create primary n dir '{}': {}", path_display(n), errno_text(ec.value())));
    if (rules.folders == StoreFolders::NodesAndBlobs)
      fs::create_directories(to_long_path(blob_folder(ctx.primary_folder)), ec);
  } else {
    make_folders(ctx.primary_folder, rules.folders);
  }
  return {};
}

std::expected<std::uint64_t, std::string> alloc_node_id(const fs::path& primary_folder, std::string_view what,
                                                        const CoveredIds& covered, const IdDraw& draw) {
  // Draws 0, 1 and 2 all become 2, and larger values stay as drawn. If 2 is taken, the loop simply
  // draws again.
  return draw_free_id([](std::uint64_t v) { return v < 3 ? std::uint64_t{2} : v; },
                      [&](std::uint64_t id) { return node_path(primary_folder, id); }, "node",
                      fmt::format("failed to allocate unique {}", what), covered, draw);
}

std::expected<std::uint64_t, std::string> alloc_blob_object_id(const fs::path& primary_folder, std::uint64_t file_id,
                                                               std::string_view exhausted) {
  // A draw of 0 becomes 1. The path includes file_id, so the check is made for this file's blob,
  // and no deletion records are consulted.
  return draw_free_id([](std::uint64_t v) { return v == 0 ? std::uint64_t{1} : v; },
                      [&](std::uint64_t id) { return blob_path(primary_folder, file_id, id); }, "blob", exhausted);
}

fs::path StoreTarget::in(const fs::path& vault_folder) const {
  return blob_id ? blob_path(vault_folder, id, *blob_id) : node_path(vault_folder, id);
}

std::expected<void, std::string> write_to_locations(const VaultContext& ctx, const StoreTarget& target,
                                                    std::span<const std::uint8_t> bytes, std::string_view tag) {
  if (auto ok = atomic_write_file(target.in(ctx.primary_folder), bytes, tag); !ok) return ok;
  for (const fs::path& mirror : ctx.mirror_folders()) {
    // Mirror folders are made just before each write, not when the context opens. A blob asks for
    // both folders whatever ctx.folders says, while a node follows ctx.folders, so under None no
    // folder is made for it.
    make_folders(mirror, target.blob_id ? StoreFolders::NodesAndBlobs : ctx.folders);
    (void)atomic_write_file(target.in(mirror), bytes, tag);
  }
  return {};
}

}  // namespace qs
