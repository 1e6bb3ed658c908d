/*
 * Lists a folder through its descriptor and opens paths that may not leave it. Each path is first
 * checked as text; open_beneath then lets openat2 resolve it in one call, or hands over to
 * open_beneath_by_walk once the kernel has reported that it lacks that call. Both ways refuse
 * symbolic links in every component.
 */
#include "platform/folder_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

namespace qs {

namespace {

constexpr std::size_t kEntriesBufferLen = 32 * 1024;

// Uses the type stored in the folder entry and pays for a stat only where the file system gives
// none. Links are not followed and count as Other, as does an entry that cannot be examined.
FolderEntryKind kind_of(int folder_fd, unsigned char d_type, const char* name) {
  switch (d_type) {
    case DT_REG:
      return FolderEntryKind::File;
    case DT_DIR:
      return FolderEntryKind::Folder;
    case DT_UNKNOWN:
      break;
    default:
      return FolderEntryKind::Other;
  }
  struct stat st {};
  if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FolderEntryKind::Other;
  if (S_ISREG(st.st_mode)) return FolderEntryKind::File;
  return S_ISDIR(st.st_mode) ? FolderEntryKind::Folder : FolderEntryKind::Other;
}

bool is_plain_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// Whether a relative path stays beneath its folder by its letters alone.
bool stays_beneath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  // The bound is inclusive so that a trailing slash is seen: for a/ the second round starts at 2,
  // equal to the size, and finds an empty component, which is refused. The same test refuses a//b.
  for (std::size_t at = 0; at <= rel.size();) {
    const std::size_t end = std::min(rel.find('/', at), rel.size());
    if (!is_plain_component(rel.substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

// Set once and never cleared. Relaxed order is enough, since a thread that misses the change
// merely makes one more failing call.
std::atomic<bool> g_no_openat2{false};

}  // namespace

std::vector<FolderEntry> read_folder_entries(int folder_fd) {
  std::vector<FolderEntry> out;
  alignas(8) thread_local std::array<char, kEntriesBufferLen> buffer;
  for (;;) {
    const ssize_t n = ::getdents64(folder_fd, buffer.data(), buffer.size());
    // An error ends the list just as the folder's end does, leaving the entries read so far.
    // Reading starts at the descriptor's current position, so a second call does not begin again
    // by itself.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The name is copied because the next getdents64 call overwrites the buffer.
      out.push_back({std::string(name), kind_of(folder_fd, e->d_type, e->d_name)});
    }
  }
  return out;
}

IoResult<UniqueFd> open_beneath(int folder_fd, std::string_view rel, int flags) {
  if (!stays_beneath(rel)) return io_fail(IoError::from_errno(EXDEV));
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    const std::string path(rel);
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, folder_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Only ENOSYS leads to the walk; any other error is the answer for this path.
    if (errno != ENOSYS) return io_fail(IoError::from_errno(errno));
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_beneath_by_walk(folder_fd, rel, flags);
}

IoResult<UniqueFd> open_beneath_by_walk(int folder_fd, std::string_view rel, int flags) {
  if (!stays_beneath(rel)) return io_fail(IoError::from_errno(EXDEV));
  UniqueFd held;
  int at_fd = folder_fd;
  for (;;) {
    const std::size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    if (slash == std::string_view::npos) {
      const int fd = ::openat(at_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return io_fail(IoError::from_errno(errno));
      return UniqueFd(fd);
    }
    UniqueFd next(::openat(at_fd, name.c_str(), kOpenFolderNoFollow));
    if (!next) {
      // A link where a folder should be reads as not a folder here: say
      // what openat2 says.
      int err = errno;
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(at_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
      return io_fail(IoError::from_errno(err));
    }
    // Closes the previous intermediate folder, so at most one stays open between rounds. For a/b/c
    // the walk holds a, then b, and opens c relative to b; the caller's folder_fd is never closed.
    held = std::move(next);
    at_fd = held.get();
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace qs
