/*
 * Wraps the stat calls and folder creation as IoResult values, and uses them to stop an output
 * from replacing one of its own inputs.
 */
#include "formats/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/paths.hpp"

namespace qs {

IoResult<struct stat> stat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(to_long_path(path).c_str(), &st) != 0) return io_fail(IoError::from_errno(errno));
  return st;
}

IoResult<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_fail(IoError::from_errno(errno));
  return st;
}

IoResult<void> refuse_same_file(const std::filesystem::path& output, std::initializer_list<const struct stat*> inputs) {
  auto st = stat_path(output);
  if (!st) {
    // Only a missing output passes. After any other stat error the identity is unknown, so the
    // output is refused.
    if (st.error().kind == ErrorKind::NotFound) return {};
    return io_fail(st.error().context(fmt::format("stat output '{}'", path_display(output))));
  }
  // Null entries are skipped. Device and inode are compared together because inode numbers repeat
  // across devices; this also catches hard links and symlinks to an input.
  for (const struct stat* in : inputs)
    if (in && in->st_dev == st->st_dev && in->st_ino == st->st_ino)
      return io_fail(IoError::invalid_input(std::string(kSameFileRefused)));
  return {};
}

IoResult<void> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(to_long_path(folder), ec);
  if (ec) return io_fail(IoError::from_errno(ec.value()));
  return {};
}

}  // namespace qs
