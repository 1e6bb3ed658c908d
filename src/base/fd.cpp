/*
 * Wraps the POSIX descriptor calls so that interrupted and partial transfers are handled in one
 * place and a failed call comes back as an IoError made from errno. Both open functions go through
 * open_fd and hand the descriptor over in a UniqueFd, while the transfer functions take the bare
 * number and leave ownership with the caller. Their loops keep a running count that moves the
 * buffer pointer, and for positioned calls the file offset, until the span is used up.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qs {

// The old descriptor is closed before the new one is stored, so fd must not be the one already
// held. An error from close is dropped here; close() is the way to see it.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

IoResult<void> UniqueFd::close() {
  if (fd_ < 0) return {};
  // The member is set to -1 before the outcome is known, so the destructor cannot close the same
  // number again, even after a failure.
  int rc = ::close(std::exchange(fd_, -1));
  // On Linux the descriptor is already released when close reports EINTR, so this counts as
  // success; a retry could close a number that another thread has just been given.
  if (rc != 0 && errno != EINTR) return io_fail(IoError::from_errno(errno));
  return {};
}

IoResult<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_fd(path.c_str(), flags, mode);
}

IoResult<UniqueFd> open_fd(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_fail(IoError::from_errno(errno));
  return UniqueFd(fd);
}

IoResult<UniqueFd> open_regular_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  auto fd = open_fd(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) return fd;
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so the file tested is the file
  // returned. On each failure below, fd closes it on the way out.
  if (::fstat(fd->get(), &st) != 0) return io_fail(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return io_fail(IoError::invalid_input(std::string(kNotRegularFile)));
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is taken out; O_APPEND, for one, survives.
  const int fl = ::fcntl(fd->get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return io_fail(IoError::from_errno(errno));
  return fd;
}

IoResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

IoResult<void> read_exact(int fd, std::span<std::uint8_t> buf) {
  auto got = read_full(fd, buf);
  if (!got) return io_fail(got.error());
  // With 10 bytes left in the file and a 16-byte buffer, read_full succeeds with 10 and this turns
  // it into an error; the 10 bytes stay in the buffer and the file position has moved.
  if (*got < buf.size()) return io_fail(IoError::unexpected_eof());
  return {};
}

IoResult<void> pread_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // pread leaves the file position alone, so each round must add got itself: after 100 bytes of
    // a read at 4096, the next starts at 4196.
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno));
    }
    if (n == 0) return io_fail(IoError::unexpected_eof());
    got += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> write_all(int fd, std::span<const std::uint8_t> buf) {
  std::size_t put = 0;
  while (put < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + put, buf.size() - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno));
    }
    // Without this, a write that takes nothing would leave put unchanged and the loop would never
    // end.
    if (n == 0) return io_fail(IoError::write_zero());
    put += static_cast<std::size_t>(n);
  }
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t len) {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

void WriteBehind::wrote(int fd, std::uint64_t bytes) {
  written_ += bytes;
  // The bytes from started_ to written_ have not been handed over yet. With writes of 3 MiB, the
  // third makes 9 MiB pending, past the 8 MiB run, so all 9 go out and started_ becomes 9 MiB.
  // Both counts begin at zero and serve as file offsets, so one object fits one file written from
  // its start.
  if (written_ - started_ < kWriteBehindRun) return;
  start_writeback(fd, started_, written_ - started_);
  started_ = written_;
}

IoResult<void> pwrite_all(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset) {
  std::size_t put = 0;
  while (put < buf.size()) {
    ssize_t n = ::pwrite(fd, buf.data() + put, buf.size() - put, static_cast<off_t>(offset + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno));
    }
    if (n == 0) return io_fail(IoError::write_zero());
    put += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<std::uint64_t> fd_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_fail(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace qs
