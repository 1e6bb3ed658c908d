#pragma once
// A whole file replaced by exactly these bytes, through TempFile.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "files/temp_file.hpp"

namespace qs {

// Replaces the target with exactly these bytes. Missing folders are created;
// the bytes go to a new temporary sibling ".tmp.{tag}.{8 random hex}.part"
// (created exclusively, not following links, mode 0600), which is flushed,
// renamed over the target in one rename(2), and the folder flushed. On
// failure the target is as it was and the temporary file is removed. Texts:
// "invalid path (no parent)", "invalid path (contains NUL)",
// "create dir '{}': {}", "create tmp '{}': {}", "write tmp '{}': {}",
// "flush tmp '{}': {}", "replace '{}': {}". Each step asks the write-fault
// hook first (files/write_faults.hpp). With `later`, the folder's flush is
// left to it (its failure is then the caller's to report as "replace").
std::expected<void, std::string> atomic_write_file(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> bytes, std::string_view tag,
                                                   DeferredFolderFlushes* later = nullptr);

// atomic_write_file in its three steps, for a batch of files whose flushes
// are issued together (each file's flush may run on a thread of its own):
// prepare() makes the folders and writes the temporary file, flush() puts
// it on the device, commit() renames it over the target. With `made`, a
// folder that prepare() creates is recorded there (its parent is to be
// flushed, so that its entry lasts) instead of being made by
// create_directories. Dropped uncommitted, it leaves nothing. The texts and
// the write-fault hook's steps of atomic_write_file.
class PreparedWrite {
 public:
  static std::expected<PreparedWrite, std::string> prepare(const std::filesystem::path& target,
                                                           std::span<const std::uint8_t> bytes, std::string_view tag,
                                                           DeferredFolderFlushes* made = nullptr);
  std::expected<void, std::string> flush();
  std::expected<void, std::string> commit(DeferredFolderFlushes* later = nullptr);
  const std::filesystem::path& target() const { return target_; }

 private:
  PreparedWrite(std::filesystem::path target, TempFile tmp) : target_(std::move(target)), tmp_(std::move(tmp)) {}
  std::filesystem::path target_;
  TempFile tmp_;
  bool flushed_ = false;
};

// The same for content written in pieces, too large to hold: begin() creates
// the missing folders and a temporary beside the target (TempFile::create_in,
// so a killed writer leaves nothing), write() appends, commit() flushes it
// and renames it over the target. Dropped uncommitted, it leaves nothing.
// The texts of atomic_write_file; the write-fault hook is asked once per
// step, as there (TmpWrite at the first write). flush() alone puts the
// content on the device ahead of the commit (which then skips it); `made`
// and `later` as for PreparedWrite and atomic_write_file.
class AtomicStreamWrite {
 public:
  static std::expected<AtomicStreamWrite, std::string> begin(const std::filesystem::path& target, std::string_view tag,
                                                             DeferredFolderFlushes* made = nullptr);
  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  std::expected<void, std::string> flush();
  std::expected<void, std::string> commit(DeferredFolderFlushes* later = nullptr);
  const std::filesystem::path& target() const { return target_; }

 private:
  AtomicStreamWrite(std::filesystem::path target, TempFile tmp) : target_(std::move(target)), tmp_(std::move(tmp)) {}
  std::filesystem::path target_;
  TempFile tmp_;
  bool wrote_ = false;
  bool flushed_ = false;
};

}  // namespace qs
