#pragma once
// The lock of one vault's nodes and blobs. Every change of them holds it,
// from the first read its checks rest on to the last write (a move's cycle
// check, a parent that must exist, a read-modify-write of a node, a delete),
// so that two writers of the same vault never lose one another's change,
// never fold its folders into a loop and never leave a file whose folder is
// gone. Never held while waiting for anything but the files.
//
// It holds across processes: an exclusive flock on the file kVaultLockName
// in the vault's folder at the primary. flock belongs to an open file
// description, so one process's threads are kept apart by a mutex per vault
// id first (made when a vault is first locked, dropped when nobody holds or
// waits for it), and the holder then opens the lock file and flocks it.
// The lock file is empty and stays; readers of the store never look at it.
// Where the vault's folder is missing at the primary, only the mutex is
// held: no folder is made for the lock, and there is no store to change.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "platform/file_lock.hpp"

namespace qs {

inline constexpr std::string_view kVaultLockName = ".lock";

class VaultLock {
 public:
  // Blocks until this process's mutex of the vault and the lock file in
  // `vault_folder` are both held. "lock vault '{}': {}" (the lock file, the
  // cause) when the lock file cannot be opened or locked.
  static std::expected<VaultLock, std::string> take(std::uint64_t vault_id, const std::filesystem::path& vault_folder);

  VaultLock(VaultLock&& other) noexcept;
  VaultLock& operator=(VaultLock&&) = delete;
  VaultLock(const VaultLock&) = delete;
  VaultLock& operator=(const VaultLock&) = delete;
  ~VaultLock();

  struct Entry;  // defined beside the table of the locks

 private:
  VaultLock(std::uint64_t vault_id, Entry* entry, UniqueFd file, ExclusiveFileLock held)
      : vault_id_(vault_id), entry_(entry), file_(std::move(file)), held_(std::move(held)) {}
  std::uint64_t vault_id_ = 0;
  Entry* entry_ = nullptr;
  UniqueFd file_;
  ExclusiveFileLock held_;  // released before file_ is closed
};

}  // namespace qs
