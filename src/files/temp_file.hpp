#pragma once
// The one way a file of this program is replaced. The new content goes to a
// temporary file in the target's folder, created exclusively (never through a
// link) with mode 0600; commit() then flushes it to the device, closes it,
// renames it over the target with one rename(2) and flushes the folder, so
// a reader sees the old file or the new one and a crash keeps one of them.
// Until it is committed the temporary file is removed at the end of scope:
// no partial output, and no plaintext, stays under any name.
//
// create_in() writes into an unnamed file (O_TMPFILE) where the file system
// allows it: a crash, even kill -9, leaves nothing behind, and the file gets
// a name only once it is complete and flushed. Elsewhere it writes under its
// temporary name, holding an exclusive flock on it while it lives, and
// first removes the temporaries of this naming in the folder that no living
// writer holds (a run that was killed left them).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/fd.hpp"
#include "base/io_error.hpp"

namespace qs {

inline constexpr mode_t kPrivateFileMode = 0600;

// The folder flushes that a run of commits has put off: a folder in which
// many files are renamed is flushed once, by flush(), which the run calls
// before it reports its files as written. Only for renames that nothing
// written later depends on until then (the last step of each file).
class DeferredFolderFlushes {
 public:
  // The target's folder is to be flushed; the target names a failure.
  void add(std::string_view target);
  // Flushes each folder once, in the order they came (a folder no longer
  // there has nothing left to flush); the first failure, with the first
  // target renamed into that folder. Nothing is left to do
  // afterwards, whatever the outcome.
  struct Failure {
    std::filesystem::path target;
    IoError error;
  };
  std::expected<void, Failure> flush();
  bool empty() const { return pending_.empty(); }
  // One target per folder still to flush, in the order they came, as text
  // (many are kept, and a path's parts would each be a copy of their own).
  const std::vector<std::string>& targets() const { return pending_; }

 private:
  std::unordered_set<std::string> folders_;  // folder_key_of each target
  std::vector<std::string> pending_;         // one target per folder, in order
};

class TempFile {
 public:
  // ".tmp.<tag>-<16 random hex digits>.part" in the folder: a name nobody
  // can predict, which an unnamed file takes only at commit().
  static IoResult<TempFile> create_in(const std::filesystem::path& folder, std::string_view tag);
  // Exactly this name, for writers whose temporary names are part of their
  // layout; fails when the name exists.
  static IoResult<TempFile> create(const std::filesystem::path& path);
  // The same, holding an exclusive flock on the file until it is committed or
  // dropped, so that a sweep of leftovers sees a living writer.
  static IoResult<TempFile> create_locked(const std::filesystem::path& path);
  // A fixed name in a private folder: whatever a stopped earlier run left
  // there (a file, or a link: the link itself goes) is removed once first.
  static IoResult<TempFile> create_fresh(const std::filesystem::path& path);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  // The temporary name (which an unnamed file does not have yet).
  const std::filesystem::path& path() const { return path_; }
  // Written without a name until commit().
  bool unnamed() const { return unnamed_; }

  // Flushes the data to the device and closes the file (an unnamed one stays
  // open until commit() names it); done once.
  IoResult<void> flush();
  // flush() unless done, then rename_replacing() over the target (an unnamed
  // file is linked in under the target's name where none stands, with the
  // same folder flush); with `later`, the folder's flush is left to it.
  IoResult<void> commit(const std::filesystem::path& target, DeferredFolderFlushes* later = nullptr);
  // flush() unless done, then the target's name unless something stands
  // there: EEXIST then, and the file stays as it was, so the caller may try
  // another name. An unnamed file is linked in under the name (which
  // refuses an existing one by itself); a named one is renamed without
  // replacing (rename_no_replace).
  IoResult<void> commit_no_replace(const std::filesystem::path& target);
  // The flushed file has been moved away by the caller (replace_with_backup):
  // nothing is removed at the end of scope.
  void release() { done_ = true; }

 private:
  TempFile(UniqueFd fd, std::filesystem::path path, bool unnamed = false, bool held = false)
      : fd_(std::move(fd)), path_(std::move(path)), unnamed_(unnamed), held_(held) {}
  // Gives the unnamed file a name: its temporary one, or any other.
  IoResult<void> link_name();
  IoResult<void> link_as(const std::filesystem::path& name);
  // The same: 0, or the errno of the failure.
  int link_errno(const std::filesystem::path& name);
  IoResult<void> finish_at(const std::filesystem::path& target, DeferredFolderFlushes* later = nullptr);
  UniqueFd fd_;
  std::filesystem::path path_;
  bool unnamed_ = false;
  // The descriptor stays open until the rename (unnamed, or locked).
  bool held_ = false;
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
// The same for a path given as text.
IoResult<void> flush_folder_of_text(std::string_view path);

// Removes the files of the folder named ".tmp.<tag>-<16 hex digits>.part"
// (any tag) that no writer holds locked, and nothing else; what cannot be
// read or removed is left. Returns how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

// Whether the name is one of this program's temporary names:
// ".tmp.<tag>-<16 hex digits>.part" (create_in) or ".tmp.<tag>.<8 hex
// digits>.part" (atomic_write_file).
bool has_own_temp_naming(std::string_view name);

// Whether a writer holds the open file locked (flock); false when the lock
// could be taken, which is then held by `fd` until it is closed.
bool held_by_writer(int fd);

// A random number straight from the operating system, for temporary names.
std::uint64_t unpredictable_u64();

// The folder a file goes in: its parent, or "." when it has none.
std::filesystem::path folder_of(const std::filesystem::path& path);
// The same folder as text, for telling folders apart cheaply: the path's text
// before its last "/" ("/" for a file in the root, "" when it has none). Two
// spellings of one folder give two keys, two folders never one.
std::string_view folder_key_of(std::string_view path);

}  // namespace qs
