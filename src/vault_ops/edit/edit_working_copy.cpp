/*
 * Creates, observes and reopens the plaintext file that an editor works on. Decryption derives the
 * payload key and streams the blob into a newly created file, which is removed again on failure.
 * Afterwards the file is judged by its signature, modification time plus size: two equal
 * signatures a set interval apart count as stable. Reading returns an open descriptor with its
 * size rather than the bytes, so the caller streams from the same file even if the path is
 * replaced meanwhile.
 */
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
#include "vault_ops/blob_copies.hpp"

namespace qs {

namespace {

// Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12,345. Times before 1970 become
// 0, as the unsigned result could not hold them.
std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Errors that may pass while an editor is saving, such as ENOENT between a delete and a rename.
// Others, such as ELOOP from a symbolic link, end the read at once.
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
  auto write_failed = [&](const std::string& cause) {
    return std::unexpected(fmt::format("write working copy '{}': {}", path_display(working), cause));
  };
  std::optional<UniqueFd> out;
  // Until the tag has been checked the file holds plaintext nobody may take
  // for the file's content: a failure removes it, and a copy that fails
  // part way leaves none of its bytes for the next one.
  auto fresh_sink = [&]() -> std::expected<BlobSink, std::string> {
    // The first call creates the file and fails if one exists; a later call, for another copy of
    // the blob, rewinds the same descriptor.
    if (!out) {
      auto made = create_exclusive(working, kPrivateFileMode);
      if (!made) return std::unexpected(std::move(made.error().text));
      out = std::move(*made);
    } else if (auto rewound = rewind_output(out->get()); !rewound) {
      return std::unexpected(std::move(rewound.error()));
    }
    return fd_sink(out->get());
  };
  auto opened = read_current_blob(ctx, node, key->span(), fresh_sink);
  if (!opened) {
    // `out` is set only when this call created the file, so a file that was already there is not
    // removed.
    if (out) (void)::unlink(to_long_path(working).c_str());
    BlobReadFailure& f = opened.error();
    // The step decides the text: a blob that is missing or unreadable is named by id, a failed
    // write by the working path, and the other two pass on their own text.
    switch (f.step) {
      case BlobReadFailure::Step::Missing:
      case BlobReadFailure::Step::Input:
        return read_blob_failed(f.text);
      case BlobReadFailure::Step::Output:
        return write_failed(f.text);
      case BlobReadFailure::Step::Prefix:
      case BlobReadFailure::Step::Crypto:
        break;
    }
    return std::unexpected(std::move(f.text));
  }
  return {};
}

std::optional<FileSignature> file_signature(const fs::path& path) {
  struct stat st {};
  // Any failure of stat gives an empty result, not just a missing file.
  if (::stat(to_long_path(path).c_str(), &st) != 0) return std::nullopt;
  return FileSignature{mtime_ms(st), static_cast<std::uint64_t>(st.st_size)};
}

// False covers a missing file, a stop and a change between the two looks alike; callers simply try
// again later. The sleep is not cut short by a stop, which is noticed only after it.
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
  // At least one attempt, even when set to 0. The default 20 attempts have 19 pauses of 250 ms
  // between them, so about 4.75 s pass before a lasting error is returned.
  const unsigned attempts = std::max(1u, timings.read_attempts);
  for (unsigned attempt = 1;; ++attempt) {
    if (stop.load()) return std::unexpected(std::string("stopped"));
    int err = 0;
    std::string cause;
    // O_NOFOLLOW refuses a symbolic link in the working copy's place.
    const int fd = ::open(to_long_path(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      UniqueFd owned(fd);
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        // Saved at once, since closing `owned` at the end of this block could change errno.
        err = errno;
      } else if (!S_ISREG(st.st_mode)) {
        // `err` stays 0 here, which makes the failure final: waiting would not turn it into a
        // regular file.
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
    // Only the first failure is logged, so a long run of retries leaves one line.
    if (attempt == 1) edit_log_line::read_err(again, path, cause);
    if (!again || attempt >= attempts)
      return std::unexpected(fmt::format("read working file '{}': {}", path_display(path), cause));
    std::this_thread::sleep_for(timings.read_retry);
  }
}

}  // namespace qs
