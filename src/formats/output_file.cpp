#include "formats/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "crypto/random.hpp"

namespace qs {

IoResult<TempOutput> TempOutput::create(const std::filesystem::path& path) {
  auto fd = open_fd(to_long_path(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600);
  if (!fd) return io_fail(fd.error());
  return TempOutput(std::move(*fd), path);
}

IoResult<TempOutput> TempOutput::create_in(const std::filesystem::path& folder, std::string_view tag) {
  return create(folder / fmt::format(".tmp.{}-{:016x}.part", tag, random_u64()));
}

TempOutput::TempOutput(TempOutput&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), committed_(std::exchange(other.committed_, true)) {}

TempOutput::~TempOutput() {
  fd_.reset();
  if (!committed_ && !path_.empty()) ::unlink(to_long_path(path_).c_str());
}

IoResult<void> TempOutput::close() { return fd_.close(); }

IoResult<void> TempOutput::commit(const std::filesystem::path& target) {
  if (auto ok = close(); !ok) return ok;
  if (auto ok = replace_output(path_, target); !ok) return ok;
  committed_ = true;
  return {};
}

IoResult<void> replace_output(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  if (::rename(to_long_path(tmp).c_str(), to_long_path(target).c_str()) != 0)
    return io_fail(IoError::from_errno(errno));
  return {};
}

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

IoResult<void> refuse_same_file(const std::filesystem::path& output,
                                std::initializer_list<const struct stat*> inputs) {
  auto st = stat_path(output);
  if (!st) {
    if (st.error().kind == ErrorKind::NotFound) return {};
    return io_fail(st.error().context(fmt::format("stat output '{}'", path_display(output))));
  }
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

std::filesystem::path output_folder_of(const std::filesystem::path& output) {
  auto parent = output.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace qs
