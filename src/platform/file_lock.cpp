#include "platform/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace qs {

IoResult<ExclusiveFileLock> ExclusiveFileLock::acquire(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return io_fail(IoError::from_errno(errno));
  }
  return ExclusiveFileLock(fd);
}

IoResult<void> ExclusiveFileLock::release() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  while (::flock(fd, LOCK_UN) != 0) {
    if (errno != EINTR) return io_fail(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace qs
