/*
 * Takes and drops flock locks, waiting again when a signal interrupts. The descriptor stays the
 * caller's and is never closed here, so it must remain open while the lock is held.
 */
#include "platform/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace qs {

template <LockMode Mode>
IoResult<FileLock<Mode>> FileLock<Mode>::acquire(int fd) {
  const int op = Mode == LockMode::Shared ? LOCK_SH : LOCK_EX;
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return io_fail(IoError::from_errno(errno));
  }
  return FileLock(fd);
}

template <LockMode Mode>
IoResult<void> FileLock<Mode>::release() {
  if (fd_ < 0) return {};
  // Cleared first, so the destructor does not repeat a failed unlock.
  int fd = std::exchange(fd_, -1);
  while (::flock(fd, LOCK_UN) != 0) {
    if (errno != EINTR) return io_fail(IoError::from_errno(errno));
  }
  return {};
}

template class FileLock<LockMode::Exclusive>;
template class FileLock<LockMode::Shared>;

}  // namespace qs
