/*
 * Lists, opens and copies store files relative to the open descriptor of a vault folder.
 * list_store_files yields relative paths, and the open functions take such paths back. A copy has
 * two phases: StagedCopy::stage writes and flushes a temporary in the target folder, and place
 * renames it to its final name; a copy that is never placed is unlinked by the destructor.
 * copy_into_folder does both for one file, while the repair of missing files stages many side by
 * side and places them in order.
 */
#include "vault/check/store_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "files/write_faults.hpp"
#include "platform/folder_io.hpp"
#include "platform/folder_walk.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBlock = 256 * 1024;
constexpr std::string_view kRepairTmpTag = "repair";

// Callers read errno right after this returns, so nothing that could change it may come between.
UniqueFd open_folder_at(int parent, const std::string& name) {
  return UniqueFd(::openat(parent, name.c_str(), kOpenFolderNoFollow));
}

// The entries listing looks at: names that are UTF-8.
bool listed_name(const FolderEntry& e) { return is_valid_utf8(e.name); }
bool by_name(const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; }
// A folder's files before its folders, each in name order.
bool files_first(const FolderEntry& a, const FolderEntry& b) {
  const bool a_folder = a.kind == FolderEntryKind::Folder;
  const bool b_folder = b.kind == FolderEntryKind::Folder;
  // When the kinds differ, a goes first exactly when b is the folder: file "z" precedes folder
  // "a".
  return a_folder != b_folder ? b_folder : a.name < b.name;
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).append("/").append(name);
  return out;
}

// The plain files of one store folder below the vault folder, as relative
// paths: n/{folder}/{file} (`deeper` off: nothing deeper, nothing directly in
// the top), or o/.../{file} at any depth (`deeper` on).
void list_files(int vault_fd, std::string_view top, bool deeper, std::vector<std::string>& out) {
  struct Listing : WalkVisitor {
    bool deeper;
    std::vector<std::string>& out;
    std::vector<std::string> rel;  // of each folder on the current branch, by depth
    // The top folder takes index 0, so rel[depth] is the path of the folder at that depth from the
    // first entry on.
    Listing(bool d, std::vector<std::string>& o, std::string_view top) : deeper(d), out(o), rel{std::string(top)} {}

    WalkStep entered(const WalkFolder& f) override {
      if (f.depth > 0) {
        // Cuts off the branch just left: with o, o/a and o/a/b held, entering o/c at depth 1 keeps
        // o and appends o/c.
        rel.resize(f.depth);
        rel.push_back(joined(rel.back(), f.name));
      }
      return WalkStep::Next;
    }
    WalkStep entry(const WalkEntry& e) override {
      if (e.entry.kind == FolderEntryKind::Folder) return deeper || e.in.depth == 0 ? WalkStep::Enter : WalkStep::Next;
      if (e.entry.kind == FolderEntryKind::File && (deeper || e.in.depth > 0))
        out.push_back(joined(rel[e.in.depth], e.entry.name));
      return WalkStep::Next;
    }
  } listing(deeper, out, top);
  (void)walk_folder(std::string(top), listing, {.keep = listed_name, .before = deeper ? files_first : by_name},
                    vault_fd);
}

IoResult<void> from_errno(int err) { return io_fail(IoError::from_errno(err)); }

}  // namespace

IoResult<UniqueFd> open_vault_folder(const fs::path& vault_folder) {
  // O_DIRECTORY makes a plain file at this path fail here rather than at the first open below it.
  return open_fd(to_long_path(vault_folder), O_RDONLY | O_DIRECTORY);
}

StoreListing list_store_files(int vault_fd) {
  StoreListing out;
  list_files(vault_fd, kNodeFolderName, false, out.nodes);
  list_files(vault_fd, kBlobFolderName, true, out.blobs);
  return out;
}

std::string_view rel_file_name(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  // The result is a view into `rel`, which must outlive it.
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

std::string_view rel_folder(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  // A path without a slash gives an empty folder, which open_store_folder takes as the vault
  // folder itself.
  return slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
}

IoResult<UniqueFd> open_store_file(int vault_fd, std::string_view rel) {
  return open_beneath(vault_fd, rel, O_RDONLY | O_NOCTTY);
}

IoResult<UniqueFd> open_store_folder(int vault_fd, const fs::path& vault_folder, std::string_view rel_folder,
                                     bool create, std::vector<UniqueFd>* made) {
  // Works on a duplicate, so the caller's vault_fd stays open and the returned descriptor has its
  // own owner, even when rel_folder is empty and no step is walked.
  UniqueFd fd(::fcntl(vault_fd, F_DUPFD_CLOEXEC, 0));
  if (!fd) return io_fail(IoError::from_errno(errno));
  fs::path walked = vault_folder;
  while (!rel_folder.empty()) {
    const std::size_t slash = rel_folder.find('/');
    const std::string name(rel_folder.substr(0, slash));
    rel_folder = slash == std::string_view::npos ? std::string_view{} : rel_folder.substr(slash + 1);
    walked /= name;
    // Checked before anything is opened or made: ".." would climb out of the vault folder, and an
    // empty name comes from a doubled or leading slash.
    if (name.empty() || name == "." || name == "..") return io_fail(IoError::invalid_input("invalid store path"));
    UniqueFd next = open_folder_at(fd.get(), name);
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(fd.get(), name.c_str(), 0777) == 0) {
        // Records the parent, not the new folder, since the new entry is stored in the parent and
        // that is what the caller has to flush. Making ab inside o records o.
        if (made) made->emplace_back(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      } else if (errno != EEXIST) {
        return io_fail(IoError::from_errno(errno));
      }
      // Also reached when another worker made the folder between the open and mkdirat (EEXIST);
      // this open then decides whether the entry can be used.
      next = open_folder_at(fd.get(), name);
    }
    if (!next) {
      // Saved first because fstatat may overwrite errno. ENOTDIR can mean a link or a plain file,
      // and only the link gets the message about links.
      const int err = errno;
      struct stat st {};
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return io_fail(IoError::other(fmt::format("not following symbolic link '{}'", path_display(walked))));
      return io_fail(IoError::from_errno(err));
    }
    fd = std::move(next);
  }
  return fd;
}

IoResult<void> copy_into_folder(int source_vault_fd, std::string_view source_rel, int folder_fd,
                                std::string_view name) {
  auto staged = StagedCopy::stage(source_vault_fd, source_rel, folder_fd, name);
  if (!staged) return io_fail(staged.error());
  // When placing fails, the destructor of `staged` removes the temporary.
  if (auto ok = staged->place(); !ok) return ok;
  // The rename is the commit; a folder that will not flush does not undo it.
  (void)::fsync(folder_fd);
  return {};
}

IoResult<StagedCopy> StagedCopy::stage(int source_vault_fd, std::string_view source_rel, int folder_fd,
                                       std::string_view name) {
  auto in = open_store_file(source_vault_fd, source_rel);
  if (!in) return io_fail(in.error());

  // The temporary lies in the target folder, so the rename never crosses file systems. With O_EXCL
  // a name that is already taken fails the copy instead of overwriting that file.
  std::string tmp = fmt::format(".tmp.{}-{:016x}.part", kRepairTmpTag, random_u64());
  if (auto f = injected_write_fault(WriteStep::TmpCreate); !f) return io_fail(f.error());
  UniqueFd out(::openat(folder_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!out) return io_fail(IoError::from_errno(errno));
  // Locked while it is written, so that a sweep of leftovers leaves it alone;
  // once written it is newer than the start of any sweep that could meet it.
  if (::flock(out.get(), LOCK_EX | LOCK_NB) != 0) return io_fail(IoError::from_errno(errno));
  // Until it is placed the temporary name goes again on every path.
  StagedCopy staged(folder_fd, std::move(tmp), std::string(name));

  // One buffer per thread, reused from copy to copy, since several workers stage at the same time.
  thread_local std::vector<std::uint8_t> block(kCopyBlock);
  for (;;) {
    auto n = read_full(in->get(), block);
    if (!n) return io_fail(n.error());
    if (*n == 0) break;
    if (auto f = injected_write_fault(WriteStep::TmpWrite); !f) return io_fail(f.error());
    if (auto w = write_all(out.get(), std::span(block).first(*n)); !w) return io_fail(w.error());
    // A short block is the last one: 600 KiB is read as 256, 256 and 88 and ends here. Exactly 512
    // KiB fills two blocks and ends on the empty read above.
    if (*n < block.size()) break;
  }
  if (auto f = injected_write_fault(WriteStep::TmpFlush); !f) return io_fail(f.error());
  // The data must be on the device before place renames it; otherwise a crash could leave the
  // final name on incomplete content.
  if (::fdatasync(out.get()) != 0) return io_fail(IoError::from_errno(errno));
  // Checked because a close can still report a write error; it also gives up the lock taken above.
  if (auto c = out.close(); !c) return io_fail(c.error());
  return staged;
}

IoResult<void> StagedCopy::place() {
  if (auto f = injected_write_fault(WriteStep::TmpRename); !f) return f;
  // Atomically replaces a file that already has this name, so a caller that must not overwrite
  // asks entry_exists first.
  if (::renameat(folder_fd_, tmp_.c_str(), folder_fd_, name_.c_str()) != 0) return from_errno(errno);
  placed_ = true;
  return {};
}

// The source is marked as placed, so its destructor does not unlink the temporary that now belongs
// to the new object.
StagedCopy::StagedCopy(StagedCopy&& other) noexcept
    : folder_fd_(other.folder_fd_),
      tmp_(std::move(other.tmp_)),
      name_(std::move(other.name_)),
      placed_(std::exchange(other.placed_, true)) {}

StagedCopy::~StagedCopy() {
  // folder_fd_ is borrowed, so the folder must stay open until this has run; a struct holding both
  // has to declare the folder before the staged copy.
  if (!placed_) ::unlinkat(folder_fd_, tmp_.c_str(), 0);
}

IoResult<bool> entry_exists(int folder_fd, std::string_view name) {
  struct stat st {};
  const std::string n(name);
  if (::fstatat(folder_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  // Only ENOENT means absent. Other errors are passed on, so a folder that cannot be examined is
  // not taken for a free name.
  if (errno == ENOENT) return false;
  return io_fail(IoError::from_errno(errno));
}

}  // namespace qs
