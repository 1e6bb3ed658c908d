#pragma once
// Whole-file exclusive locks shared across threads and processes.
//
// The lock belongs to the open file description (flock(2)), so two opens of the
// same file in one process exclude each other too, and closing an unrelated
// descriptor of the same file never drops it (unlike fcntl record locks).

#include <utility>

#include "base/io_error.hpp"

namespace qs {

class ExclusiveFileLock {
 public:
  // Waits without limit until the lock is granted.
  static IoResult<ExclusiveFileLock> acquire(int fd);

  ExclusiveFileLock() = default;
  ExclusiveFileLock(ExclusiveFileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ExclusiveFileLock& operator=(ExclusiveFileLock&& o) noexcept {
    if (this != &o) {
      (void)release();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock() { (void)release(); }

  // Releases the lock early and reports a failure to do so.
  IoResult<void> release();

 private:
  explicit ExclusiveFileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qs
