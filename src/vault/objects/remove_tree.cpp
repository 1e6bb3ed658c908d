/*
 * Deletes a path and, if it is a folder, everything below it, depth first: each folder is listed,
 * emptied and then removed by its parent's call. Below the top, entries are reached by name
 * relative to their parent's open descriptor, so one descriptor stays open per level. The first
 * errno that counts as a failure stops the work and is returned, with what was already deleted
 * staying deleted.
 */
#include "vault/objects/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "platform/folder_io.hpp"

namespace qs {

namespace {

struct Entry {
  std::string name;
  bool folder = false;
};

// An entry whose type cannot be found out counts as no folder and goes to the plain unlink.
bool is_folder(int dir_fd, const dirent& e) {
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Empties the open folder; takes ownership of the descriptor.
std::expected<void, int> clear_folder(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  // Listed in full before the first unlink, since readdir need not give consistent results while
  // entries disappear.
  std::vector<Entry> entries;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), is_folder(fd, *e)});
    // readdir returns null both at the end and on error; only errno, zeroed after is_folder may
    // have set it, tells them apart.
    errno = 0;
  }
  int failure = errno;
  for (const auto& e : entries) {
    if (failure != 0) break;
    if (e.folder) {
      const int sub = ::openat(fd, e.name.c_str(), kOpenFolderNoFollow);
      if (sub >= 0) {
        if (auto cleared = clear_folder(sub); !cleared) {
          failure = cleared.error();
          break;
        }
        if (::unlinkat(fd, e.name.c_str(), AT_REMOVEDIR) != 0) failure = errno;
        continue;
      }
      if (errno == ENOENT) continue;  // gone already
      // Replaced by a link or a file since it was listed: unlink that instead.
      if (errno != ELOOP && errno != ENOTDIR) {
        failure = errno;
        break;
      }
    }
    if (::unlinkat(fd, e.name.c_str(), 0) != 0 && errno != ENOENT) failure = errno;
  }
  ::closedir(dir);
  if (failure != 0) return std::unexpected(failure);
  return {};
}

}  // namespace

std::expected<void, int> remove_tree_nofollow(const std::filesystem::path& path) {
  const std::filesystem::path p = to_long_path(path);
  // c_str() would end at the NUL, so "a\0b" would delete "a".
  if (p.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0) return std::unexpected(errno);
    return {};
  }
  const int fd = ::open(p.c_str(), kOpenFolderNoFollow);
  if (fd < 0) return std::unexpected(errno);
  if (auto cleared = clear_folder(fd); !cleared) return cleared;
  if (::rmdir(p.c_str()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace qs
