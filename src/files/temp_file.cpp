#include "files/temp_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/paths.hpp"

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

}  // namespace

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
  return create(folder / fmt::format(".tmp.{}-{:016x}.part", tag, unpredictable_u64()));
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
      flushed_(other.flushed_),
      done_(std::exchange(other.done_, true)) {}

TempFile::~TempFile() {
  fd_.reset();
  if (!done_ && !path_.empty()) ::unlink(to_long_path(path_).c_str());
}

IoResult<void> TempFile::flush() {
  if (flushed_) return {};
  if (::fdatasync(fd_.get()) != 0) return io_fail(IoError::from_errno(errno));
  if (auto ok = fd_.close(); !ok) return ok;
  flushed_ = true;
  return {};
}

IoResult<void> TempFile::commit(const fs::path& target) {
  if (auto ok = flush(); !ok) return ok;
  if (auto ok = rename_path(path_, target); !ok) return ok;
  done_ = true;
  return flush_folder_of(target);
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
  const fs::path src = to_long_path(from);
  const fs::path dst = to_long_path(to);
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return io_fail(IoError::from_errno(errno));
    // A file system without the flag: a hard link refuses an existing name too.
    if (::link(src.c_str(), dst.c_str()) != 0) return io_fail(IoError::from_errno(errno));
    ::unlink(src.c_str());
  }
  return flush_folder_of(to);
}

IoResult<void> flush_folder_of(const fs::path& path) {
  auto dir = open_fd(to_long_path(folder_of(path)), O_RDONLY | O_DIRECTORY);
  if (!dir) return io_fail(dir.error());
  if (::fsync(dir->get()) != 0) return io_fail(IoError::from_errno(errno));
  return {};
}

fs::path folder_of(const fs::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace qs
