#include "vault_ops/vault_context.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "files/atomic_write.hpp"
#include "key_pad/dongle_pick.hpp"
#include "platform/cpu_count.hpp"
#include "vault/locator_path.hpp"
#include "vault/store_layout.hpp"
#include "vault/unlock_set.hpp"
#include "vault/vdir_file.hpp"
#include "vault/vdir_ops.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr int kIdDraws = 64;
constexpr off_t kNodeFileMax = 64 * 1024;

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
  if (::lstat(to_long_path(path).c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return std::unexpected(fmt::format("stat {} '{}': {}", what, path_display(path), errno_text(err)));
}

template <class Adjust, class PathOf>
std::expected<std::uint64_t, std::string> draw_free_id(Adjust adjust, PathOf path_of, std::string_view what,
                                                       std::string_view exhausted) {
  for (int i = 0; i < kIdDraws; ++i) {
    const std::uint64_t id = adjust(random_u64());
    auto taken = path_taken(path_of(id), what);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return id;
  }
  return std::unexpected(std::string(exhausted));
}

void make_folders(const fs::path& vault, StoreFolders folders) {
  if (folders == StoreFolders::None) return;
  std::error_code ignored;
  fs::create_directories(to_long_path(node_folder(vault)), ignored);
  if (folders == StoreFolders::NodesAndBlobs) fs::create_directories(to_long_path(blob_folder(vault)), ignored);
}

bool has_node_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return is_valid_utf8(ext) && iequals_ascii(ext, "node");
}

// The bytes of a regular file of the folder, opened without following a
// link and without blocking on a FIFO.
std::optional<std::vector<std::uint8_t>> read_node_at(int dir_fd, const char* name) {
  auto fd = UniqueFd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kNodeFileMax) return std::nullopt;
  // Node files are replaced whole by a rename, never written in place, so
  // the file opened keeps the size it had.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  auto got = read_full(fd.get(), bytes);
  if (!got) return std::nullopt;
  bytes.resize(*got);
  return bytes;
}

// The type of an entry, from the listing when it says, else from lstat.
unsigned char entry_type(int dir_fd, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type;
  struct stat st {};
  if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

DirPtr open_folder_at(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (!d) ::close(fd);
  return DirPtr(d);
}

}  // namespace

std::vector<fs::path> VaultContext::mirror_folders() const {
  std::vector<fs::path> out;
  out.reserve(mirrors.size());
  for (const auto& m : mirrors) out.push_back(vault_folder(fs::path(m.locator), vault_id));
  return out;
}

std::expected<std::uint64_t, std::string> require_vault_id(std::optional<std::uint64_t> vault_id) {
  if (!vault_id) return std::unexpected(std::string(kMissingVaultId));
  return *vault_id;
}

std::expected<VaultContext, std::string> open_vault_context(const AppState& state, SecretStore& pad_keys,
                                                            std::uint64_t vault_id, const ContextRules& rules) {
  auto record = pick_drive(state, rules.drive);
  if (!record)
    return std::unexpected(std::string(rules.drive == DriveRule::MasterOnly ? kNoMasterDongle : kNoKeyDongle));
  return open_vault_context_on(state, open_drive_key(*record, pad_keys), vault_id, rules);
}

std::expected<VaultContext, std::string> open_vault_context_on(const AppState& state, DriveKey drive,
                                                               std::uint64_t vault_id, const ContextRules& rules) {
  VaultContext ctx{std::move(drive), vault_id, {}, {}, {}, {}, rules.folders, {}};

  auto view = vault_view(ctx.drive, vault_id);
  if (!view) return std::unexpected(std::move(view.error()));
  if (view->requires_totp && !is_vault_unlocked(state.unlocked_vaults, ctx.key_uid(), vault_id))
    return std::unexpected(std::string(kVaultLocked2fa));

  std::vector<LocationInfo> usable;
  for (auto& row : active_online_locations(view->locations))
    if (locator_is_native_absolute(row.locator)) usable.push_back(std::move(row));
  if (usable.empty()) return std::unexpected(std::string(kNoUsableLocation));
  ctx.primary = std::move(usable.front());
  ctx.mirrors.assign(std::make_move_iterator(usable.begin() + 1), std::make_move_iterator(usable.end()));
  ctx.primary_folder = vault_folder(fs::path(ctx.primary.locator), vault_id);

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

  if (auto tail = ctx.drive.file.tail(); !tail) return std::unexpected(std::move(tail.error()));
  auto keys = keys_of_key_file(ctx.drive.file);
  if (!keys) return std::unexpected(std::move(keys.error()));
  if (!*keys) return std::unexpected(std::string(kKeysNotInitialized));
  ctx.keys = std::move(*keys);
  return ctx;
}

std::expected<std::uint64_t, std::string> alloc_node_id(const fs::path& primary_folder, std::string_view what) {
  return draw_free_id([](std::uint64_t v) { return v < 3 ? std::uint64_t{2} : v; },
                      [&](std::uint64_t id) { return node_path(primary_folder, id); }, "node",
                      fmt::format("failed to allocate unique {}", what));
}

std::expected<std::uint64_t, std::string> alloc_blob_object_id(const fs::path& primary_folder, std::uint64_t file_id,
                                                               std::string_view exhausted) {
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
    make_folders(mirror, target.blob_id ? StoreFolders::NodesAndBlobs : ctx.folders);
    (void)atomic_write_file(target.in(mirror), bytes, tag);
  }
  return {};
}

namespace {

constexpr std::size_t kMaxNodeReaders = 8;
// Files a reader takes at once, and the least files worth a thread.
constexpr std::size_t kReaderStride = 64;
constexpr std::size_t kFilesPerReader = 256;

struct NodeFolder {
  DirPtr dir;
  fs::path path;
};

struct PendingNodeFile {
  std::shared_ptr<NodeFolder> folder;
  std::string name;
};

using NodeFileReader = std::function<void(std::size_t, const fs::path&, std::span<const std::uint8_t>)>;

// Reads the files of one batch on up to kMaxNodeReaders threads.
void read_batch(const std::vector<PendingNodeFile>& files, const NodeFileReader& on_reader) {
  std::atomic<std::size_t> next{0};
  auto run = [&]() noexcept {
    try {
      for (;;) {
        const std::size_t from = next.fetch_add(kReaderStride);
        if (from >= files.size()) return;
        for (std::size_t i = from; i < std::min(files.size(), from + kReaderStride); ++i) {
          const PendingNodeFile& f = files[i];
          auto bytes = read_node_at(::dirfd(f.folder->dir.get()), f.name.c_str());
          if (bytes) on_reader(i, f.folder->path / f.name, *bytes);
        }
      }
    } catch (...) {
      // Out of memory: the files this reader had left count as unreadable.
    }
  };
  const std::size_t readers = std::min<std::size_t>(
      {usable_cpu_count(), kMaxNodeReaders, std::max<std::size_t>(1, files.size() / kFilesPerReader)});
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < readers; ++t) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // the threads that did start, and this one, read everything
    }
  }
  run();
  for (auto& t : threads) t.join();
}

}  // namespace

void read_node_files_in_batches(const fs::path& vault_folder, const NodeFileReader& on_reader,
                                const std::function<void(std::size_t)>& after_batch, NodeBatchLimits limits) {
  const fs::path n = to_long_path(node_folder(vault_folder));
  DirPtr top = open_folder_at(AT_FDCWD, n.c_str());
  if (!top) return;
  std::vector<PendingNodeFile> files;
  std::size_t folders = 0;
  // Reads what is pending; the folder being listed stays open.
  auto flush = [&] {
    if (!files.empty()) {
      read_batch(files, on_reader);
      after_batch(files.size());
    }
    files.clear();
    folders = 0;
  };
  while (dirent* sub = ::readdir(top.get())) {
    const std::string_view sub_name = sub->d_name;
    if (sub_name == "." || sub_name == ".." || entry_type(::dirfd(top.get()), *sub) != DT_DIR) continue;
    auto folder = std::make_shared<NodeFolder>();
    folder->dir = open_folder_at(::dirfd(top.get()), sub->d_name);
    if (!folder->dir) continue;
    folder->path = n / sub_name;
    const int folder_fd = ::dirfd(folder->dir.get());
    ++folders;
    while (dirent* e = ::readdir(folder->dir.get())) {
      const std::string_view name = e->d_name;
      if (!has_node_extension(name)) continue;
      const unsigned char type = entry_type(folder_fd, *e);
      if (type == DT_DIR || type == DT_LNK) continue;
      if (files.size() == limits.files) {
        flush();
        folders = 1;
      }
      files.push_back(PendingNodeFile{folder, std::string(name)});
    }
    if (folders >= limits.folders) flush();
  }
  flush();
}

void for_each_node_file(const fs::path& vault_folder, const NodeFileVisit& visit) {
  std::vector<std::optional<std::pair<fs::path, std::vector<std::uint8_t>>>> slots(kNodeFileBatch);
  read_node_files_in_batches(
      vault_folder,
      [&](std::size_t i, const fs::path& path, std::span<const std::uint8_t> bytes) {
        slots[i].emplace(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      },
      [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
          if (slots[i]) {
            visit(slots[i]->first, slots[i]->second);
            slots[i].reset();
          }
      });
}

}  // namespace qs
