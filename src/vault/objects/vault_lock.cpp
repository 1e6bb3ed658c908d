#include "vault/objects/vault_lock.hpp"

#include <fcntl.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/paths.hpp"

namespace qs {

namespace fs = std::filesystem;

struct VaultLock::Entry {
  std::mutex mutex;
  std::size_t users = 0;  // holders and waiters, counted under the table's mutex
};

namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::unique_ptr<VaultLock::Entry>> entries;
};

// Never destroyed, so a lock taken by a detached thread at exit stays valid.
Table& table() {
  static Table* t = new Table;
  return *t;
}

VaultLock::Entry* enter(std::uint64_t vault_id) {
  Table& t = table();
  std::lock_guard guard(t.mutex);
  auto& slot = t.entries[vault_id];
  if (!slot) slot = std::make_unique<VaultLock::Entry>();
  ++slot->users;
  return slot.get();
}

void leave(std::uint64_t vault_id, VaultLock::Entry* entry) {
  Table& t = table();
  std::lock_guard guard(t.mutex);
  if (--entry->users == 0) t.entries.erase(vault_id);
}

constexpr int kLockFileFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kLockFileMode = 0600;

}  // namespace

std::expected<VaultLock, std::string> VaultLock::take(std::uint64_t vault_id, const fs::path& vault_folder) {
  Entry* entry = enter(vault_id);
  entry->mutex.lock();
  const fs::path file = vault_folder / kVaultLockName;
  const auto failed = [&](const IoError& e) {
    entry->mutex.unlock();
    leave(vault_id, entry);
    return std::unexpected(fmt::format("lock vault '{}': {}", path_display(file), e.text));
  };
  auto fd = open_fd(to_long_path(file), kLockFileFlags, kLockFileMode);
  // No vault folder at the primary: there is no store there to change, and
  // none is made for the lock (the command then finds nothing to read).
  if (!fd && fd.error().kind == ErrorKind::NotFound) return VaultLock(vault_id, entry, UniqueFd(), {});
  if (!fd) return failed(fd.error());
  auto held = ExclusiveFileLock::acquire(fd->get());
  if (!held) return failed(held.error());
  return VaultLock(vault_id, entry, std::move(*fd), std::move(*held));
}

VaultLock::VaultLock(VaultLock&& other) noexcept
    : vault_id_(other.vault_id_),
      entry_(std::exchange(other.entry_, nullptr)),
      file_(std::move(other.file_)),
      held_(std::move(other.held_)) {}

VaultLock::~VaultLock() {
  if (!entry_) return;
  (void)held_.release();
  file_.reset();
  entry_->mutex.unlock();
  leave(vault_id_, entry_);
}

}  // namespace qs
