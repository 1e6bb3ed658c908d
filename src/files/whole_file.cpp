#include "files/whole_file.hpp"

#include <fcntl.h>

#include <span>

#include "base/fd.hpp"
#include "base/paths.hpp"

namespace qs {

namespace {
constexpr std::size_t kReadGrowth = 64 * 1024;
}  // namespace

IoResult<std::vector<std::uint8_t>> read_whole_fd(int fd) {
  auto size = fd_size(fd);
  if (!size) return io_fail(size.error());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() + kReadGrowth);
    auto n = read_full(fd, std::span(bytes).subspan(have));
    if (!n) return io_fail(n.error());
    have += *n;
    if (have < bytes.size()) break;
  }
  bytes.resize(have);
  return bytes;
}

IoResult<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  auto fd = open_regular_fd(to_long_path(path), O_RDONLY);
  if (!fd) return io_fail(fd.error());
  return read_whole_fd(fd->get());
}

}  // namespace qs
