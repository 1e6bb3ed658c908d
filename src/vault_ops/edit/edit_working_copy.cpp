#include "vault_ops/edit/edit_working_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/io_error.hpp"
#include "base/paths.hpp"
#include "files/temp_file.hpp"
#include "vault/objects/blob_stream.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {

namespace {

std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

bool retryable(int err) { return err == ENOENT || err == EACCES || err == EPERM || err == EAGAIN || err == EINTR; }

}  // namespace

std::expected<void, std::string> decrypt_blob_to_working_copy(VaultContext& ctx, const FileNode& node,
                                                              const fs::path& working) {
  auto seed = read_file_seed_slice(ctx.drive.file, node.file_seed_start_abs);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto key = derive_file_payload_key(seed->span(), ctx.key_uid(), ctx.vault_id, node.file_id);
  seed->clear();
  if (!key) return std::unexpected(std::move(key.error()));

  auto read_blob_failed = [&](const std::string& cause) {
    return std::unexpected(fmt::format("read blob '{:016x}': {}", node.blob_id, cause));
  };
  auto blob = open_regular_fd(blob_path(ctx.primary_folder, node.file_id, node.blob_id), O_RDONLY | O_NOFOLLOW);
  if (!blob) return read_blob_failed(blob.error().text);
  // The head first: a blob of another file never reaches the working copy.
  auto head = read_blob_head_fd(blob->get());
  if (!head) {
    if (head.error().step == BlobStreamError::Step::Input) return read_blob_failed(head.error().text);
    return std::unexpected(std::move(head.error().text));
  }
  if (head->vault_id != ctx.vault_id || head->file_id != node.file_id)
    return std::unexpected(std::string("Blob prefix mismatch"));

  auto write_failed = [&](const std::string& cause) {
    return std::unexpected(fmt::format("write working copy '{}': {}", path_display(working), cause));
  };
  auto out = create_exclusive(working, kPrivateFileMode);
  if (!out) return write_failed(out.error().text);
  // Until the tag has been checked the file holds plaintext nobody may take
  // for the file's content: a failure removes it.
  auto opened = open_blob_stream(key->span(), ctx.key_uid(), blob->get(), fd_sink(out->get()));
  if (!opened) {
    (void)::unlink(to_long_path(working).c_str());
    switch (opened.error().step) {
      case BlobStreamError::Step::Input:
        return read_blob_failed(opened.error().text);
      case BlobStreamError::Step::Output:
        return write_failed(opened.error().text);
      case BlobStreamError::Step::Crypto:
        break;
    }
    return std::unexpected(std::move(opened.error().text));
  }
  return {};
}

std::optional<FileSignature> file_signature(const fs::path& path) {
  struct stat st {};
  if (::stat(to_long_path(path).c_str(), &st) != 0) return std::nullopt;
  return FileSignature{mtime_ms(st), static_cast<std::uint64_t>(st.st_size)};
}

bool wait_stable_signature(const fs::path& path, const std::atomic<bool>& stop, const EditTimings& timings) {
  const auto s1 = file_signature(path);
  if (!s1 || stop.load()) return false;
  std::this_thread::sleep_for(timings.stable);
  if (stop.load()) return false;
  const auto s2 = file_signature(path);
  if (!s2) return false;
  if (*s1 == *s2) return true;
  edit_log_line::stable_wait(path, *s1, *s2);
  return false;
}

std::expected<WorkingCopy, std::string> read_working_copy(const fs::path& path, const std::atomic<bool>& stop,
                                                          const EditTimings& timings) {
  const unsigned attempts = std::max(1u, timings.read_attempts);
  for (unsigned attempt = 1;; ++attempt) {
    if (stop.load()) return std::unexpected(std::string("stopped"));
    int err = 0;
    std::string cause;
    const int fd = ::open(to_long_path(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      UniqueFd owned(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        err = errno;
      } else if (!S_ISREG(st.st_mode)) {
        cause = std::string(kNotRegularFile);
      } else {
        // Reads need no O_NONBLOCK on a regular file; it only kept a FIFO from hanging the open.
        (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return WorkingCopy{std::move(owned), static_cast<std::uint64_t>(st.st_size)};
      }
    } else {
      err = errno;
    }
    if (cause.empty()) cause = errno_text(err);
    const bool again = err != 0 && retryable(err);
    if (attempt == 1) edit_log_line::read_err(again, path, cause);
    if (!again || attempt >= attempts)
      return std::unexpected(fmt::format("read working file '{}': {}", path_display(path), cause));
    std::this_thread::sleep_for(timings.read_retry);
  }
}

}  // namespace qs
