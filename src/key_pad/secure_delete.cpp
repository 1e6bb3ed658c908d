/*
 * Overwrites a regular file's content, syncs and truncates it, then unlinks the name.
 * secure_delete_file decides from lstat whether there is content to overwrite and does the unlink
 * itself, the one step whose failure is returned; trouble in overwrite is reported as a warning. A
 * global hook behind a mutex lets a test run between the sync and the truncation.
 */
#include "key_pad/secure_delete.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "crypto/random.hpp"

namespace qs {

namespace {

constexpr std::size_t kOverwriteBlock = std::size_t{1} << 20;

std::mutex g_hook_mutex;
std::function<void(const std::filesystem::path&)> g_after_overwrite;

void warn(const std::string& line) { std::fprintf(stderr, "[secure_delete_file] warn: %s\n", line.c_str()); }

void run_after_overwrite_hook(const std::filesystem::path& path) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    // Copied under the lock and called after its release, so a hook may itself call
    // set_after_overwrite_hook without deadlocking.
    hook = g_after_overwrite;
  }
  if (hook) hook(path);
}

// Overwrites, flushes and truncates the regular file of n bytes at `target`;
// every failure is a warning, after which the caller still removes the file.
void overwrite(const std::filesystem::path& target, const std::string& shown, std::uint64_t n) {
  // If the name became a symbolic link after the lstat, this open fails instead of writing through
  // the link.
  auto fd = open_fd(target, O_WRONLY | O_NOFOLLOW);
  if (!fd) {
    warn(fmt::format("open '{}' for overwrite failed: {} — falling back to plain unlink", shown, fd.error().text));
    return;
  }
  if (::lseek(fd->get(), 0, SEEK_SET) < 0) {
    warn(fmt::format("seek '{}' failed: {}", shown, errno_text(errno)));
    return;
  }
  std::vector<std::uint8_t> block(static_cast<std::size_t>(std::min<std::uint64_t>(n, kOverwriteBlock)));
  for (std::uint64_t done = 0; done < n;) {
    // The last block is cut to fit: 2500000 bytes are written as two blocks of 1048576 and one of
    // 402848.
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kOverwriteBlock));
    const auto part = std::span(block).first(len);
    os_random(part);
    if (auto w = write_all(fd->get(), part); !w) {
      warn(fmt::format("overwrite '{}' failed at offset {}/{}: {}", shown, done, n, w.error().text));
      return;
    }
    done += len;
  }
  // Has to come before the truncation: random bytes still waiting in the page cache could
  // otherwise be discarded with the file's blocks and not reach the disk.
  if (::fsync(fd->get()) != 0) warn(fmt::format("sync '{}' failed: {}", shown, errno_text(errno)));
  run_after_overwrite_hook(target);
  if (::ftruncate(fd->get(), 0) != 0) warn(fmt::format("truncate '{}' failed: {}", shown, errno_text(errno)));
}

}  // namespace

namespace secure_delete_testing {
void set_after_overwrite_hook(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_after_overwrite = std::move(hook);
}
}  // namespace secure_delete_testing

std::expected<void, std::string> secure_delete_file(const std::filesystem::path& path) {
  const std::filesystem::path target = to_long_path(path);
  const std::string shown = path_display(path);
  struct stat st {};
  // lstat describes a symbolic link itself and not its target, so a link fails the S_ISREG test
  // below and goes straight to unlink.
  if (::lstat(target.c_str(), &st) != 0) {
    // Saved at once, because later calls may change errno before the message is built.
    const int err = errno;
    if (err == ENOENT) return {};
    warn(fmt::format("stat '{}' failed: {} — will still try unlink", shown, errno_text(err)));
  } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
    overwrite(target, shown, static_cast<std::uint64_t>(st.st_size));
  }
  if (::unlink(target.c_str()) != 0) {
    const int err = errno;
    // ENOENT here means the name went away after the lstat, which is the result wanted, so it
    // counts as success.
    if (err != ENOENT) return std::unexpected(fmt::format("remove '{}': {}", shown, errno_text(err)));
  }
  return {};
}

}  // namespace qs
