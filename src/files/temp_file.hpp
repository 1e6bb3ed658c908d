#pragma once
// The one way a file of this program is replaced. The new content goes to a
// temporary file in the target's folder, created exclusively (never through a
// link) with mode 0600; commit() then flushes it to the device, closes it,
// renames it over the target with one rename(2) and flushes the folder, so
// a reader sees the old file or the new one and a crash keeps one of them.
// Until it is committed the temporary file is removed at the end of scope:
// no partial output, and no plaintext, stays under any name.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/fd.hpp"
#include "base/io_error.hpp"

namespace qs {

inline constexpr mode_t kPrivateFileMode = 0600;

class TempFile {
 public:
  // ".tmp.<tag>-<16 random hex digits>.part" in the folder: a name nobody
  // can predict.
  static IoResult<TempFile> create_in(const std::filesystem::path& folder, std::string_view tag);
  // Exactly this name, for writers whose temporary names are part of their
  // layout; fails when the name exists.
  static IoResult<TempFile> create(const std::filesystem::path& path);
  // A fixed name in a private folder: whatever a stopped earlier run left
  // there (a file, or a link: the link itself goes) is removed once first.
  static IoResult<TempFile> create_fresh(const std::filesystem::path& path);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Flushes the data to the device and closes the file; done once.
  IoResult<void> flush();
  // flush() unless done, then rename_replacing() over the target.
  IoResult<void> commit(const std::filesystem::path& target);
  // The flushed file has been moved away by the caller (replace_with_backup):
  // nothing is removed at the end of scope.
  void release() { done_ = true; }

 private:
  TempFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  bool flushed_ = false;
  bool done_ = false;
};

// Creates a new file for writing, exclusively, not following a link.
IoResult<UniqueFd> create_exclusive(const std::filesystem::path& path, mode_t mode = kPrivateFileMode);

// rename(2) of `from` over `to`, nothing more: for a sequence of renames in
// one folder that flushes the folder once at its end.
IoResult<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// rename(2) of `from` over `to`, then the folder of `to` flushed.
IoResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// The same unless `to` exists (EEXIST then): for files that must never be
// replaced by a fresh one.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// fsync(2) of the folder that holds `path`, so a rename in it is durable.
IoResult<void> flush_folder_of(const std::filesystem::path& path);

// A random number straight from the operating system, for temporary names.
std::uint64_t unpredictable_u64();

// The folder a file goes in: its parent, or "." when it has none.
std::filesystem::path folder_of(const std::filesystem::path& path);

}  // namespace qs
