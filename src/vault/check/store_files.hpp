#pragma once
// The node and blob files of a vault folder as the repairs see them: listed,
// read, copied in and removed without ever going through a symbolic link
// below the vault folder. (The vault folder itself may be reached through
// links: a locator is the user's to choose.) Paths below the vault folder
// are "/"-separated relative texts such as "n/ab/{id}.node".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/io_error.hpp"

namespace qs {

// Each folder's entries in byte order. Only plain files count, and only
// folders that are not links are entered; folders and entries that cannot
// be read, and names that are not UTF-8, are skipped without a word.
struct StoreListing {
  std::vector<std::string> nodes;  // n/{folder}/{file}: nothing deeper, nothing directly in n
  std::vector<std::string> blobs;  // o/.../{file}, at any depth
};

// The vault folder, held open by a run for its listing and its reads.
IoResult<UniqueFd> open_vault_folder(const std::filesystem::path& vault_folder);
StoreListing list_store_files(int vault_fd);

// The last component of a relative path, and everything before it ("" for
// a single component).
std::string_view rel_file_name(std::string_view rel);
std::string_view rel_folder(std::string_view rel);

// A listed store file, opened for reading: a link anywhere below the vault
// folder gives ELOOP.
IoResult<UniqueFd> open_store_file(int vault_fd, std::string_view rel);

// The folder `rel_folder` below the vault folder, opened one component at a
// time without following links; with `create`, missing folders are made on
// the way. A link anywhere on the way is refused: "not following symbolic
// link '{}'" with the link's path (below `vault_folder`, for the message).
// With `made`, the folder that held each folder made on the way is added
// there (a descriptor of its own), to be flushed so the new entry lasts.
IoResult<UniqueFd> open_store_folder(int vault_fd, const std::filesystem::path& vault_folder,
                                     std::string_view rel_folder, bool create, std::vector<UniqueFd>* made = nullptr);

// Copies a store file into the open folder under `name`: a new temporary
// file there (created exclusively, not following links, mode 0600), flushed,
// then renamed over `name` in one rename(2) and the folder flushed. On
// failure the temporary file is removed and `name` is as it was.
IoResult<void> copy_into_folder(int source_vault_fd, std::string_view source_rel, int folder_fd, std::string_view name);

// copy_into_folder in two steps, for a batch of copies whose flushes are
// issued together: stage() writes the temporary file and flushes it,
// place() renames it over `name` and leaves the folder's flush to the
// caller. Dropped unplaced, the temporary file is removed.
class StagedCopy {
 public:
  static IoResult<StagedCopy> stage(int source_vault_fd, std::string_view source_rel, int folder_fd,
                                    std::string_view name);
  IoResult<void> place();

  StagedCopy(StagedCopy&& other) noexcept;
  StagedCopy& operator=(StagedCopy&&) = delete;
  StagedCopy(const StagedCopy&) = delete;
  StagedCopy& operator=(const StagedCopy&) = delete;
  ~StagedCopy();

 private:
  StagedCopy(int folder_fd, std::string tmp, std::string name)
      : folder_fd_(folder_fd), tmp_(std::move(tmp)), name_(std::move(name)) {}
  int folder_fd_ = -1;
  std::string tmp_;
  std::string name_;
  bool placed_ = false;
};

// Whether anything (a dangling link included) stands at `name` in the folder.
IoResult<bool> entry_exists(int folder_fd, std::string_view name);

}  // namespace qs
