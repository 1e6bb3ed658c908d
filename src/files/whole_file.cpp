#include "files/whole_file.hpp"

#include <fcntl.h>

#include <array>
#include <span>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/secret_bytes.hpp"

namespace qs {

namespace {
// What a file that grows while it is read is taken in, a piece at a time.
constexpr std::size_t kGrowthPiece = 8 * 1024;
}  // namespace

IoResult<std::vector<std::uint8_t>> read_whole_fd(int fd) {
  auto size = fd_size(fd);
  if (!size) return io_fail(size.error());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  auto n = read_full(fd, bytes);
  if (!n) return io_fail(n.error());
  if (*n < bytes.size()) {
    bytes.resize(*n);  // it shrank
    return bytes;
  }
  // Read on to the end: the file may have grown since it was measured.
  std::array<std::uint8_t, kGrowthPiece> more{};
  ZeroOnExit wipe(more);
  for (;;) {
    auto m = read_full(fd, more);
    if (!m) return io_fail(m.error());
    bytes.insert(bytes.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(*m));
    if (*m < more.size()) break;
  }
  return bytes;
}

IoResult<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path) {
  auto fd = open_regular_fd(to_long_path(path), O_RDONLY);
  if (!fd) return io_fail(fd.error());
  return read_whole_fd(fd->get());
}

}  // namespace qs
