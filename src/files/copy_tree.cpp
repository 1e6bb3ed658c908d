#include "files/copy_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "files/temp_file.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCopyBufferLen = 256 * 1024;

IoError at(const fs::path& path, const IoError& e) {
  return IoError{e.kind, fmt::format("'{}': {}", path_display(path), e.text)};
}

IoResult<void> copy_one_file(const fs::path& from, const fs::path& to) {
  auto in = open_fd(to_long_path(from), O_RDONLY | O_NOFOLLOW | O_NOCTTY);
  if (!in) return io_fail(at(from, in.error()));
  auto out = TempFile::create_in(folder_of(to), "copy");
  if (!out) return io_fail(at(folder_of(to), out.error()));
  std::array<std::uint8_t, kCopyBufferLen> buf{};
  for (;;) {
    auto n = read_full(in->get(), buf);
    if (!n) return io_fail(at(from, n.error()));
    if (*n == 0) break;
    if (auto w = write_all(out->fd(), std::span(buf).first(*n)); !w) return io_fail(at(out->path(), w.error()));
    if (*n < buf.size()) break;
  }
  if (auto c = out->commit(to); !c) return io_fail(at(to, c.error()));
  return {};
}

}  // namespace

IoResult<void> copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return io_fail(at(target, IoError::from_errno(ec.value())));
  fs::directory_iterator it(source, ec);
  if (ec) return io_fail(at(source, IoError::from_errno(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_fail(at(source, IoError::from_errno(ec.value())));
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    struct stat st {};
    if (::lstat(to_long_path(from).c_str(), &st) != 0) return io_fail(at(from, IoError::from_errno(errno)));
    if (S_ISDIR(st.st_mode)) {
      if (auto r = copy_tree(from, to); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      if (auto r = copy_one_file(from, to); !r) return r;
    }
    // Links, FIFOs, sockets and devices: skipped.
  }
  if (ec) return io_fail(at(source, IoError::from_errno(ec.value())));
  return flush_folder_of(target / ".");
}

}  // namespace qs
