/*
 * Sets and reads FAT attribute bits with ioctl calls on an open file. Both functions first ask the
 * file system type of that same descriptor, so the check and the ioctl concern one file even if
 * the path changes meanwhile.
 */
#include "platform/hidden_file.hpp"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "base/paths.hpp"

namespace qs {
namespace {

bool on_fat(int fd) {
  struct statfs sf {};
  // A failed fstatfs counts as not FAT: hide_file then reports success without doing anything,
  // fat_attributes an error.
  return ::fstatfs(fd, &sf) == 0 && sf.f_type == MSDOS_SUPER_MAGIC;
}

}  // namespace

std::expected<void, std::string> hide_file(const std::filesystem::path& path) {
  // With O_NOFOLLOW a path that ends in a symbolic link fails here.
  auto fd = open_fd(to_long_path(path), O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fmt::format("hide '{}': {}", path_display(path), fd.error().text));
  if (!on_fat(fd->get())) return {};
  std::uint32_t attrs = kFatAttrHidden | kFatAttrSystem;
  if (::ioctl(fd->get(), FAT_IOCTL_SET_ATTRIBUTES, &attrs) != 0)
    return std::unexpected(fmt::format("hide '{}': {}", path_display(path), errno_text(errno)));
  return {};
}

std::expected<unsigned, std::string> fat_attributes(const std::filesystem::path& path) {
  auto fd = open_fd(to_long_path(path), O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error().text);
  if (!on_fat(fd->get())) return std::unexpected("not on a FAT file system");
  std::uint32_t attrs = 0;
  if (::ioctl(fd->get(), FAT_IOCTL_GET_ATTRIBUTES, &attrs) != 0) return std::unexpected(errno_text(errno));
  return attrs;
}

}  // namespace qs
