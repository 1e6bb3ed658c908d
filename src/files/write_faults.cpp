#include "files/write_faults.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace qs {

namespace {

struct HookSlot {
  std::mutex mutex;
  // Writers of one batch ask from several threads; a test's hook is asked
  // by one at a time.
  std::mutex asking;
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
  std::lock_guard one_at_a_time(s.asking);
  if (int err = (*hook)(step); err != 0) return io_fail(IoError::from_errno(err));
  return {};
}

}  // namespace qs
