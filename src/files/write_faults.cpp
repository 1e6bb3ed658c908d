#include "files/write_faults.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace qs {

namespace {

struct HookSlot {
  std::mutex mutex;
  std::shared_ptr<const WriteFaultHookForTests> hook;
  std::atomic<bool> installed{false};
};

HookSlot& slot() {
  static HookSlot s;
  return s;
}

}  // namespace

void set_write_fault_hook_for_tests(WriteFaultHookForTests hook) {
  HookSlot& s = slot();
  std::lock_guard lock(s.mutex);
  s.installed.store(static_cast<bool>(hook), std::memory_order_release);
  s.hook = hook ? std::make_shared<const WriteFaultHookForTests>(std::move(hook)) : nullptr;
}

IoResult<void> injected_write_fault(WriteStep step) {
  HookSlot& s = slot();
  if (!s.installed.load(std::memory_order_acquire)) return {};
  std::shared_ptr<const WriteFaultHookForTests> hook;
  {
    std::lock_guard lock(s.mutex);
    hook = s.hook;
  }
  if (!hook) return {};
  if (int err = (*hook)(step); err != 0) return io_fail(IoError::from_errno(err));
  return {};
}

}  // namespace qs
