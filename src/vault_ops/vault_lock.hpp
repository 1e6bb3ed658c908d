#pragma once
// The lock of one vault's nodes and blobs. Every read-modify-write of a node
// and every delete holds it, from the first read to the last write, so that
// two writers of the same vault (a command and an edit session's sync) never
// lose one another's change and a deleted file never comes back. Never held
// while waiting for anything but the files.
//
// Process-wide, like the integrity-key slot: one mutex per vault id, made
// when a vault is first locked and dropped when nobody holds or waits for it.

#include <cstdint>

namespace qs {

class VaultLock {
 public:
  // Blocks until the vault's mutex is held.
  explicit VaultLock(std::uint64_t vault_id);
  ~VaultLock();
  VaultLock(const VaultLock&) = delete;
  VaultLock& operator=(const VaultLock&) = delete;

  struct Entry;  // defined beside the table of the locks

 private:
  std::uint64_t vault_id_;
  Entry* entry_;
};

}  // namespace qs
