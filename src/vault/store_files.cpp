/*
 * Lists, opens and copies the files of a vault store, working from open folder descriptors instead
 * of full paths. A walk opens each folder relative to its parent's descriptor, so a path component
 * swapped for a link during the walk is refused, not followed. Listing swallows failures and
 * returns what it could reach, while opening and copying report them. A copy appears under its
 * final name only after its data has been flushed.
 */
#include "vault/store_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "vault/store_layout.hpp"
#include "vault/write_faults.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW guards just the last component of a path, so this is used with single names, one
// openat per level.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kCopyBlock = 256 * 1024;
constexpr std::string_view kTmpTag = "repair";

enum class EntryKind : std::uint8_t { File, Folder, Other };

struct Entry {
  std::string name;
  EntryKind kind = EntryKind::Other;
};

EntryKind kind_of(int dir_fd, const dirent& e) {
  switch (e.d_type) {
    case DT_REG: return EntryKind::File;
    case DT_DIR: return EntryKind::Folder;
    // Some file systems do not fill in the type, so only this case pays for the stat below. A link
    // is Other on both ways.
    case DT_UNKNOWN: break;
    default: return EntryKind::Other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::Other;
}

// The entries of the open folder, sorted by name; the descriptor stays open.
// A folder that cannot be read gives what was read of it.
std::vector<Entry> read_entries(int fd) {
  std::vector<Entry> out;
  // fdopendir takes over the descriptor and closedir closes it, so it gets a duplicate. The
  // duplicate shares its read position with fd: a second listing of the same fd would start where
  // this one ended, so each folder is listed once per open.
  const int own = ::dup(fd);
  if (own < 0) return out;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
    return out;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    out.push_back({std::string(name), kind_of(fd, *e)});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

UniqueFd open_folder_at(int parent, const std::string& name) { return UniqueFd(::openat(parent, name.c_str(), kOpenFolder)); }

void list_nodes(int vault_fd, StoreListing& out) {
  const std::string top(kNodeFolderName);
  UniqueFd n = open_folder_at(vault_fd, top);
  if (!n) return;
  for (const Entry& shard : read_entries(n.get())) {
    if (shard.kind != EntryKind::Folder) continue;
    // The folder may have changed since it was listed; one that is gone or became a link fails to
    // open and is skipped.
    UniqueFd sub = open_folder_at(n.get(), shard.name);
    if (!sub) continue;
    for (const Entry& e : read_entries(sub.get()))
      if (e.kind == EntryKind::File) out.nodes.push_back(fs::path(top) / shard.name / e.name);
  }
}

// Depth-first with an explicit stack; a pending folder keeps its parent's
// descriptor alive, so only the folders along the current branch are open.
void list_blobs(int vault_fd, StoreListing& out) {
  struct Pending {
    std::shared_ptr<const UniqueFd> parent;
    std::string name;
    fs::path rel;
  };
  const std::string top(kBlobFolderName);
  auto root = std::make_shared<const UniqueFd>(open_folder_at(vault_fd, top));
  if (!*root) return;
  std::vector<Pending> stack;
  // Files of a folder are recorded before its subfolders are entered. With file x and folders a
  // and b, x comes first, then all of a, then all of b.
  auto visit = [&](const std::shared_ptr<const UniqueFd>& fd, const fs::path& rel) {
    const std::vector<Entry> entries = read_entries(fd->get());
    for (const Entry& e : entries)
      if (e.kind == EntryKind::File) out.blobs.push_back(rel / e.name);
    // Pushed in reverse, so folders come off the stack in name order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (it->kind == EntryKind::Folder) stack.push_back({fd, it->name, rel / it->name});
  };
  visit(root, fs::path(top));
  // From here only the pending subfolders hold the root's descriptor, so it closes once the last
  // of them has been opened.
  root.reset();
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    auto fd = std::make_shared<const UniqueFd>(open_folder_at(p.parent->get(), p.name));
    // Let go before the visit: if no sibling is waiting, the parent closes here instead of staying
    // open for the whole subtree.
    p.parent.reset();
    if (*fd) visit(fd, p.rel);
  }
}

IoResult<void> from_errno(int err) { return io_fail(IoError::from_errno(err)); }

}  // namespace

StoreListing list_store_files(const fs::path& vault_folder) {
  StoreListing out;
  UniqueFd vault(::open(to_long_path(vault_folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!vault) return out;
  list_nodes(vault.get(), out);
  list_blobs(vault.get(), out);
  return out;
}

IoResult<UniqueFd> open_store_folder(const fs::path& vault_folder, const fs::path& rel_folder, bool create) {
  auto fd = open_fd(to_long_path(vault_folder), O_RDONLY | O_DIRECTORY);
  if (!fd) return io_fail(fd.error());
  fs::path walked = vault_folder;
  // For n/3f this opens n under the vault, then 3f under n. An empty rel_folder runs no round and
  // gives the vault folder itself.
  for (const fs::path& part : rel_folder) {
    const std::string name = part.string();
    walked /= part;
    // A trailing slash yields an empty component and is refused too; ".." would climb out of the
    // folder just opened.
    if (name.empty() || name == "." || name == "..") return io_fail(IoError::invalid_input("invalid store path"));
    UniqueFd next(::openat(fd->get(), name.c_str(), kOpenFolder));
    if (!next && errno == ENOENT && create) {
      // EEXIST is no failure, since another process may have made the folder in the meantime. The
      // second open still checks that it is a folder and not a link.
      if (::mkdirat(fd->get(), name.c_str(), 0777) != 0 && errno != EEXIST) return io_fail(IoError::from_errno(errno));
      next = UniqueFd(::openat(fd->get(), name.c_str(), kOpenFolder));
    }
    if (!next) {
      // Saved first, because fstatat below may overwrite errno.
      const int err = errno;
      struct stat st {};
      // A plain file in the way also gives ENOTDIR, so the entry itself is looked at before it is
      // called a link.
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return io_fail(IoError::other(fmt::format("not following symbolic link '{}'", path_display(walked))));
      return io_fail(IoError::from_errno(err));
    }
    *fd = std::move(next);
  }
  return fd;
}

IoResult<void> copy_into_folder(const fs::path& source, int folder_fd, std::string_view name) {
  // Opened before anything is created, so a missing source leaves no trace in the folder.
  auto in = open_store_file(source);
  if (!in) return io_fail(in.error());

  const std::string tmp = fmt::format(".tmp.{}-{:016x}.part", kTmpTag, random_u64());
  if (auto f = injected_write_fault(WriteStep::TmpCreate); !f) return f;
  // A name already taken fails here, before the guard exists, so the guard never removes a file
  // this call did not create.
  UniqueFd out(::openat(folder_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!out) return from_errno(errno);
  // Until the rename succeeds the temporary name goes again on every path.
  struct RemoveTmp {
    int dir;
    const std::string& name;
    bool keep = false;
    ~RemoveTmp() {
      if (!keep) ::unlinkat(dir, name.c_str(), 0);
    }
  } guard{folder_fd, tmp};

  std::vector<std::uint8_t> block(kCopyBlock);
  for (;;) {
    auto n = read_full(in->get(), block);
    if (!n) return io_fail(n.error());
    if (*n == 0) break;
    if (auto f = injected_write_fault(WriteStep::TmpWrite); !f) return f;
    if (auto w = write_all(out.get(), std::span(block).first(*n)); !w) return w;
    // A short block is the end of the source. 600 KiB is read as 256, 256 and 88 KiB and stops
    // here; exactly 512 KiB needs a third read, which returns 0 and stops above.
    if (*n < block.size()) break;
  }
  if (auto f = injected_write_fault(WriteStep::TmpFlush); !f) return f;
  // The data must be on disk before the rename, or a power cut could leave the final name on
  // incomplete contents.
  if (::fdatasync(out.get()) != 0) return from_errno(errno);
  if (auto c = out.close(); !c) return c;
  if (auto f = injected_write_fault(WriteStep::TmpRename); !f) return f;
  const std::string target(name);
  if (::renameat(folder_fd, tmp.c_str(), folder_fd, target.c_str()) != 0) return from_errno(errno);
  guard.keep = true;
  return {};
}

IoResult<bool> entry_exists(int folder_fd, std::string_view name) {
  struct stat st {};
  const std::string n(name);
  if (::fstatat(folder_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Only ENOENT means the name is free. Any other failure is returned, so a folder that cannot be
  // searched is not mistaken for an empty one.
  if (errno == ENOENT) return false;
  return io_fail(IoError::from_errno(errno));
}

IoResult<UniqueFd> open_store_file(const fs::path& path) {
  return open_fd(to_long_path(path), O_RDONLY | O_NOFOLLOW | O_NOCTTY);
}

}  // namespace qs
