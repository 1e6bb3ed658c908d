/*
 * Walks a folder tree depth first with an explicit stack of open folders in place of recursion,
 * and lists a single folder with the same filter and order. The top is opened by path, each deeper
 * folder by name from its parent's descriptor. The visitor hears of a folder's start, its entries
 * and its end, and its answers steer the walk. The set of identities already entered only grows,
 * so a folder met again by another route is skipped.
 */
#include "platform/folder_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>

#include "base/fd.hpp"
#include "base/paths.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

FolderIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

FolderEntryKind kind_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FolderEntryKind::Folder;
  return S_ISREG(st.st_mode) ? FolderEntryKind::File : FolderEntryKind::Other;
}

// `keep` runs before the sort, so `before` compares only kept entries; entries it ranks equal stay
// in listing order.
std::vector<FolderEntry> entries_of(int fd, const WalkOptions& options) {
  std::vector<FolderEntry> entries = read_folder_entries(fd);
  if (options.keep) std::erase_if(entries, [&](const FolderEntry& e) { return !options.keep(e); });
  if (options.before) std::stable_sort(entries.begin(), entries.end(), options.before);
  return entries;
}

std::expected<UniqueFd, int> open_top(const fs::path& top, const WalkOptions& options, int at_fd) {
  const int flags = options.follow_top ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : kOpenFolderNoFollow;
  UniqueFd fd(::openat(at_fd, to_long_path(top).c_str(), flags));
  if (!fd) return std::unexpected(errno);
  return fd;
}

struct Level {
  WalkFolder folder;
  UniqueFd fd;
  std::vector<FolderEntry> entries;
  std::size_t next = 0;
};

class Walk {
 public:
  Walk(WalkVisitor& visitor, const WalkOptions& options) : visitor_(visitor), options_(options) {}

  std::expected<void, int> run(const fs::path& top, int at_fd) {
    auto fd = open_top(top, options_, at_fd);
    if (!fd) return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(errno);
    // The -1 is a placeholder: push() fills in the descriptor once the level owns it.
    if (!push(WalkFolder{top, -1, identity_of(st), 0, nullptr, {}}, std::move(*fd))) return {};
    while (!levels_.empty()) {
      Level& at = levels_.back();
      if (at.next == at.entries.size()) {
        // An empty folder gets here at once. left() runs before the pop because the folder and its
        // open descriptor live in the level.
        const WalkStep step = visitor_.left(at.folder);
        levels_.pop_back();
        if (step == WalkStep::Stop) return {};
        continue;
      }
      // Moved on before the visit, so the loop resumes at the following entry once a folder
      // entered here has been walked.
      FolderEntry& e = at.entries[at.next++];
      if (!visit(at, e)) return {};
    }
    return {};
  }

 private:
  // Enters a folder; false when the walk ends.
  bool push(WalkFolder folder, UniqueFd fd) {
    if (!seen_.insert(folder.id).second) return true;
    Level& level = levels_.emplace_back(Level{std::move(folder), std::move(fd), {}, 0});
    level.folder.fd = level.fd.get();
    // The listing is read after this call, so it includes what the visitor changed in the folder,
    // and a Stop here reads nothing.
    if (visitor_.entered(level.folder) == WalkStep::Stop) return false;
    level.entries = entries_of(level.fd.get(), options_);
    return true;
  }

  // One entry of the folder at the top of the stack; false when the walk ends.
  bool visit(Level& at, FolderEntry& e) {
    // Error 0 marks an entry that was not listed as a folder: its identity was not asked.
    std::expected<FolderIdentity, int> id = std::unexpected(0);
    if (e.kind == FolderEntryKind::Folder) {
      struct stat st {};
      if (::fstatat(at.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        id = std::unexpected(errno);
      } else {
        e.kind = kind_of(st);
        id = identity_of(st);
        if (e.kind == FolderEntryKind::Folder && seen_.contains(*id)) return true;
      }
    }
    const WalkStep step = visitor_.entry(WalkEntry{at.folder, e, id});
    if (step == WalkStep::Stop) return false;
    if (step != WalkStep::Enter || e.kind != FolderEntryKind::Folder) return true;

    UniqueFd fd(::openat(at.fd.get(), e.name.c_str(), kOpenFolderNoFollow));
    if (!fd) return visitor_.unreadable(at.folder, e, errno) != WalkStep::Stop;
    // When fstatat failed above, `id` holds an errno, and the folder is passed over even if the
    // visitor answered Enter and the open worked.
    struct stat st {};
    // A folder replaced since it was asked for is passed over.
    if (::fstat(fd.get(), &st) != 0 || !id || identity_of(st) != *id) return true;
    // levels_ is a deque: `at` stays where it is while a level is added.
    return push(WalkFolder{at.folder.path / e.name, -1, *id, at.folder.depth + 1, &at.folder, e.name}, std::move(fd));
  }

  WalkVisitor& visitor_;
  const WalkOptions& options_;
  std::deque<Level> levels_;
  std::set<FolderIdentity> seen_;
};

}  // namespace

std::expected<void, int> walk_folder(const fs::path& top, WalkVisitor& visitor, const WalkOptions& options, int at_fd) {
  return Walk(visitor, options).run(top, at_fd);
}

std::expected<std::vector<FolderEntry>, int> list_folder(const fs::path& folder, const WalkOptions& options,
                                                         int at_fd) {
  auto fd = open_top(folder, options, at_fd);
  if (!fd) return std::unexpected(fd.error());
  return entries_of(fd->get(), options);
}

}  // namespace qs
