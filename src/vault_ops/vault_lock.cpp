#include "vault_ops/vault_lock.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace qs {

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

}  // namespace

VaultLock::VaultLock(std::uint64_t vault_id) : vault_id_(vault_id) {
  Table& t = table();
  {
    std::lock_guard guard(t.mutex);
    auto& slot = t.entries[vault_id];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    entry_ = slot.get();
  }
  entry_->mutex.lock();
}

VaultLock::~VaultLock() {
  entry_->mutex.unlock();
  Table& t = table();
  std::lock_guard guard(t.mutex);
  if (--entry_->users == 0) t.entries.erase(vault_id_);
}

}  // namespace qs
