#include "files/temp_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "files/write_faults.hpp"
#include "platform/folder_walk.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// The descriptor, or -errno.
int create_raw(const fs::path& path, mode_t mode) {
  const fs::path p = to_long_path(path);
  for (;;) {
    const int fd = ::open(p.c_str(), kCreateFlags, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

// ".tmp." + tag + "-" + 16 lower-case hex digits + ".part", the names of create_in.
constexpr std::string_view kTempPrefix = ".tmp.";
constexpr std::string_view kTempSuffix = ".part";
constexpr std::size_t kTempHexLen = 16;

// The short form of atomic_write_file: "." + 8 hex digits before the suffix.
constexpr std::size_t kShortTempHexLen = 8;

// ".tmp.<tag><sep><hex_len hex digits>.part" with a tag of at least one character.
bool has_temp_form(std::string_view name, char sep, std::size_t hex_len) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
  name.remove_prefix(kTempPrefix.size());
  name.remove_suffix(kTempSuffix.size());
  if (name.size() < hex_len + 2 || name[name.size() - hex_len - 1] != sep) return false;
  for (char c : name.substr(name.size() - hex_len))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool has_temp_naming(std::string_view name) { return has_temp_form(name, '-', kTempHexLen); }

fs::path temp_name_in(const fs::path& folder, std::string_view tag) {
  return folder / fmt::format("{}{}-{:016x}{}", kTempPrefix, tag, unpredictable_u64(), kTempSuffix);
}

// An unnamed file in the folder: the descriptor, or -errno.
int open_unnamed(const fs::path& folder) {
  if (auto f = injected_write_fault(WriteStep::UnnamedTmpCreate); !f) return -EOPNOTSUPP;
  const fs::path p = to_long_path(folder);
  for (;;) {
    const int fd = ::open(p.c_str(), O_TMPFILE | O_WRONLY | O_NOCTTY | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -errno;
  }
}

// rename(2) that refuses an existing target (EEXIST), without the folder flush.
IoResult<void> move_no_replace(const fs::path& from, const fs::path& to) {
  const fs::path src = to_long_path(from);
  const fs::path dst = to_long_path(to);
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return io_fail(IoError::from_errno(errno));
    // A file system without the flag: a hard link refuses an existing name too.
    if (::link(src.c_str(), dst.c_str()) != 0) return io_fail(IoError::from_errno(errno));
    ::unlink(src.c_str());
  }
  return {};
}

bool flock_now(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool has_own_temp_naming(std::string_view name) {
  return has_temp_naming(name) || has_temp_form(name, '.', kShortTempHexLen);
}

bool held_by_writer(int fd) { return !flock_now(fd); }

std::size_t remove_stale_temporaries(const fs::path& folder) {
  // A living writer holds its file locked; a killed one held it no more.
  struct Removal : WalkVisitor {
    std::size_t removed = 0;
    WalkStep entry(const WalkEntry& e) override {
      const char* name = e.entry.name.c_str();
      UniqueFd fd(::openat(e.in.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat st {};
      if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && flock_now(fd.get()) &&
          ::unlinkat(e.in.fd, name, 0) == 0)
        ++removed;
      return WalkStep::Next;
    }
  } removal;
  (void)walk_folder(folder, removal,
                    {.follow_top = true, .keep = [](const FolderEntry& e) { return has_temp_naming(e.name); }});
  return removal.removed;
}

std::uint64_t unpredictable_u64() {
  std::uint64_t v = 0;
  auto* at = reinterpret_cast<unsigned char*>(&v);
  for (std::size_t got = 0; got < sizeof v;) {
    const ssize_t n = ::getrandom(at + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return v;
}

IoResult<UniqueFd> create_exclusive(const fs::path& path, mode_t mode) {
  const int fd = create_raw(path, mode);
  if (fd < 0) return io_fail(IoError::from_errno(-fd));
  return UniqueFd(fd);
}

IoResult<TempFile> TempFile::create(const fs::path& path) {
  auto fd = create_exclusive(path);
  if (!fd) return io_fail(fd.error());
  return TempFile(std::move(*fd), path);
}

IoResult<TempFile> TempFile::create_in(const fs::path& folder, std::string_view tag) {
  const int unnamed = open_unnamed(folder);
  if (unnamed >= 0) return TempFile(UniqueFd(unnamed), temp_name_in(folder, tag), true, true);
  // Only a file system without unnamed files falls back to a name.
  if (unnamed != -EOPNOTSUPP && unnamed != -EISDIR && unnamed != -EINVAL) return io_fail(IoError::from_errno(-unnamed));
  remove_stale_temporaries(folder);
  const fs::path path = temp_name_in(folder, tag);
  auto fd = create_exclusive(path);
  if (!fd) return io_fail(fd.error());
  TempFile file(std::move(*fd), path, false, true);
  // Locked until its rename, so that a sweep leaves this file alone.
  if (!flock_now(file.fd())) return io_fail(IoError::from_errno(errno));
  return file;
}

IoResult<TempFile> TempFile::create_locked(const fs::path& path) {
  auto fd = create_exclusive(path);
  if (!fd) return io_fail(fd.error());
  TempFile file(std::move(*fd), path, false, true);
  if (!flock_now(file.fd())) return io_fail(IoError::from_errno(errno));
  return file;
}

IoResult<TempFile> TempFile::create_fresh(const fs::path& path) {
  int fd = create_raw(path, kPrivateFileMode);
  if (fd == -EEXIST) {
    if (::unlink(to_long_path(path).c_str()) != 0 && errno != ENOENT) return io_fail(IoError::from_errno(errno));
    fd = create_raw(path, kPrivateFileMode);
  }
  if (fd < 0) return io_fail(IoError::from_errno(-fd));
  return TempFile(UniqueFd(fd), path);
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      unnamed_(other.unnamed_),
      held_(other.held_),
      flushed_(other.flushed_),
      done_(std::exchange(other.done_, true)) {}

TempFile::~TempFile() {
  fd_.reset();
  // An unnamed file vanishes with its descriptor.
  if (!done_ && !unnamed_ && !path_.empty()) ::unlink(to_long_path(path_).c_str());
}

IoResult<void> TempFile::flush() {
  if (flushed_) return {};
  if (::fdatasync(fd_.get()) != 0) return io_fail(IoError::from_errno(errno));
  if (!held_)
    if (auto ok = fd_.close(); !ok) return ok;
  flushed_ = true;
  return {};
}

int TempFile::link_errno(const fs::path& name) {
  // linkat(2) of the descriptor itself: since Linux 6.10 its opener may, before
  // only a privileged process. Where the kernel refuses it, the descriptor's
  // /proc link, which needs no privilege (one more path to walk), from then on.
  static std::atomic<bool> by_descriptor{true};
  const char* at = to_long_path(name).c_str();
  const bool tried = by_descriptor.load(std::memory_order_relaxed);
  if (tried) {
    if (::linkat(fd_.get(), "", AT_FDCWD, at, AT_EMPTY_PATH) == 0) return 0;
    if (errno == EEXIST) return errno;  // a name that is taken is taken either way
  }
  char self[32];
  *fmt::format_to_n(self, sizeof self - 1, "/proc/self/fd/{}", fd_.get()).out = '\0';
  if (::linkat(AT_FDCWD, self, AT_FDCWD, at, AT_SYMLINK_FOLLOW) != 0) return errno;
  if (tried) by_descriptor.store(false, std::memory_order_relaxed);
  return 0;
}

IoResult<void> TempFile::link_as(const fs::path& name) {
  if (const int err = link_errno(name); err != 0) return io_fail(IoError::from_errno(err));
  return {};
}

IoResult<void> TempFile::link_name() {
  if (auto ok = link_as(path_); !ok) return ok;
  unnamed_ = false;
  return {};
}

IoResult<void> TempFile::finish_at(const fs::path& target, DeferredFolderFlushes* later) {
  done_ = true;
  if (auto ok = fd_.close(); !ok) return ok;
  if (later) {
    later->add(target.native());
    return {};
  }
  return flush_folder_of(target);
}

IoResult<void> TempFile::commit(const fs::path& target, DeferredFolderFlushes* later) {
  if (auto ok = flush(); !ok) return ok;
  // Complete and flushed: only now does the file get a name. Where the target
  // is free that is the target's own, in one link; over a file that stands
  // there, a name of its own first, for the one rename over the target.
  if (unnamed_) {
    const int err = link_errno(target);
    if (err == 0) {
      unnamed_ = false;
      path_ = target;
      return finish_at(target, later);
    }
    if (err != EEXIST) return io_fail(IoError::from_errno(err));
    if (auto ok = link_name(); !ok) return ok;
  }
  if (auto ok = rename_path(path_, target); !ok) return ok;
  return finish_at(target, later);
}

IoResult<void> TempFile::commit_no_replace(const fs::path& target) {
  if (auto ok = flush(); !ok) return ok;
  if (unnamed_) {
    if (auto ok = link_as(target); !ok) return ok;
    // Linked in under its final name: nothing is left to remove.
    unnamed_ = false;
    path_ = target;
  } else {
    if (auto ok = move_no_replace(path_, target); !ok) return ok;
  }
  return finish_at(target);
}

void DeferredFolderFlushes::add(std::string_view target) {
  if (folders_.emplace(folder_key_of(target)).second) pending_.emplace_back(target);
}

std::expected<void, DeferredFolderFlushes::Failure> DeferredFolderFlushes::flush() {
  std::vector<std::string> targets = std::move(pending_);
  pending_.clear();
  folders_.clear();
  for (const std::string& target : targets) {
    auto ok = flush_folder_of_text(target);
    // A folder gone meanwhile holds none of what was renamed into it (a
    // deletion took the files, then the empty folder): nothing is left to
    // make durable there.
    if (!ok && ok.error().kind != ErrorKind::NotFound)
      return std::unexpected(Failure{fs::path(target), std::move(ok.error())});
  }
  return {};
}

IoResult<void> rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(to_long_path(from).c_str(), to_long_path(to).c_str()) != 0) return io_fail(IoError::from_errno(errno));
  return {};
}

IoResult<void> rename_replacing(const fs::path& from, const fs::path& to) {
  if (auto ok = rename_path(from, to); !ok) return ok;
  return flush_folder_of(to);
}

IoResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (auto ok = move_no_replace(from, to); !ok) return ok;
  return flush_folder_of(to);
}

IoResult<void> flush_folder_of(const fs::path& path) { return flush_folder_of_text(path.native()); }

IoResult<void> flush_folder_of_text(std::string_view path) {
  const std::string_view folder = folder_key_of(path);
  const std::string text(folder.empty() ? std::string_view(".") : folder);
  auto dir = open_fd(text.c_str(), O_RDONLY | O_DIRECTORY);
  if (!dir) return io_fail(dir.error());
  if (::fsync(dir->get()) != 0) return io_fail(IoError::from_errno(errno));
  return {};
}

std::string_view folder_key_of(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return {};
  return text.substr(0, slash == 0 ? 1 : slash);  // "/x" is in "/"
}

fs::path folder_of(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace qs
