#pragma once
// Whole-file locks shared across threads and processes.
//
// The lock belongs to the open file description (flock(2)), so two opens of the
// same file in one process exclude each other too, and closing an unrelated
// descriptor of the same file never drops it (unlike fcntl record locks).
// Shared locks are held by any number of readers at once, never together
// with an exclusive one.

#include <utility>

#include "base/io_error.hpp"

namespace qs {

enum class LockMode : bool { Exclusive, Shared };

template <LockMode Mode>
class FileLock {
 public:
  // Waits without limit until the lock is granted.
  static IoResult<FileLock> acquire(int fd);

  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      (void)release();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { (void)release(); }

  // Releases the lock early and reports a failure to do so.
  IoResult<void> release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

using ExclusiveFileLock = FileLock<LockMode::Exclusive>;
using SharedFileLock = FileLock<LockMode::Shared>;

extern template class FileLock<LockMode::Exclusive>;
extern template class FileLock<LockMode::Shared>;

}  // namespace qs
