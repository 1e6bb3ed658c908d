#pragma once
// One lock for every operation on the local pad's files in this process.
//
// Commands on the main thread and the key-drive rescanner thread both prepare,
// check and remove the local pad; without this lock two of them could draw two
// key uids, or remove each other's temporaries. The lock is recursive, so an
// operation may call another (enable_demo_mode calls ensure_demo_files and
// save_demo_config), and a caller such as the rescan may hold it around
// several of them.
//
// It is process-wide on purpose, the one exception of its kind: the local
// pad's files are one set per user account (the demo root the environment
// names), not one per application object, so every user of those files in
// the process must meet at the same lock, whatever App it was given.

#include <mutex>

namespace qs {

std::recursive_mutex& local_pad_mutex();

// Holds local_pad_mutex() for its scope.
class LocalPadLock {
 public:
  LocalPadLock() : lock_(local_pad_mutex()) {}
  LocalPadLock(const LocalPadLock&) = delete;
  LocalPadLock& operator=(const LocalPadLock&) = delete;

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

}  // namespace qs
