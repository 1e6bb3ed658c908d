#pragma once
// File descriptors and whole-buffer reads and writes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "base/io_error.hpp"

namespace qs {

// Owns one file descriptor and closes it at the end of its life.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes and reports the error of close(2).
  IoResult<void> close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; the errno becomes the IoError.
IoResult<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);
// The same for a path given as text (no path object made of it).
IoResult<UniqueFd> open_fd(const char* path, int flags, mode_t mode = 0);

inline constexpr std::string_view kNotRegularFile = "not a regular file";

// open_fd for a file that must be a regular one: the open never waits (a
// FIFO or a device would block it, or the whole program with it), and
// anything but a regular file is refused as invalid input
// (kNotRegularFile). The descriptor is returned in blocking mode.
IoResult<UniqueFd> open_regular_fd(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Reads exactly buf.size() bytes, retrying interrupted reads; an early end of
// file gives "failed to fill whole buffer".
IoResult<void> read_exact(int fd, std::span<std::uint8_t> buf);
IoResult<void> pread_exact(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);
// Reads up to buf.size() bytes, retrying interrupted reads, until the buffer is
// full or the file ends. Returns the count.
IoResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buf);
// Writes all bytes, retrying interrupted writes; a write that accepts nothing
// gives "failed to write whole buffer".
IoResult<void> write_all(int fd, std::span<const std::uint8_t> buf);
IoResult<void> pwrite_all(int fd, std::span<const std::uint8_t> buf, std::uint64_t offset);

IoResult<std::uint64_t> fd_size(int fd);

// Asks the system to start writing the range of the file out now, without
// waiting for it: a file that is flushed once complete then finds little
// left to write, the disk having worked while the writer went on. Only a
// hint: nothing is reported, and the flush is still needed.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t len);

// Calls start_writeback for a file written front to back once every
// kWriteBehindRun bytes written.
class WriteBehind {
 public:
  static constexpr std::uint64_t kWriteBehindRun = std::uint64_t{8} << 20;
  void wrote(int fd, std::uint64_t bytes);

 private:
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;
};

}  // namespace qs
