#pragma once
// A value behind its own reader-writer lock, with a failure mark.
//
// A write section that throws leaves the value in whatever state it reached,
// so the mark is set for good and the exception goes on. Later lockers still
// get the lock, but read() and write() then answer LockPoisoned without
// running their function; each owner decides what its users do about it.

#include <atomic>
#include <expected>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qs {

struct LockPoisoned {
  static constexpr std::string_view kText = "poisoned lock: another task failed inside";
  std::string text() const { return std::string(kText); }
};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(const T&) under the shared lock. A throwing reader changes
  // nothing, so it does not mark the lock.
  template <class F>
  auto read(F&& fn) const -> std::expected<std::invoke_result_t<F, const T&>, LockPoisoned> {
    using R = std::invoke_result_t<F, const T&>;
    static_assert(!std::is_reference_v<R>, "copy out of the lock; never return a reference into it");
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(LockPoisoned{});
    if constexpr (std::is_void_v<R>) {
      std::invoke(std::forward<F>(fn), value_);
      return {};
    } else {
      return std::invoke(std::forward<F>(fn), value_);
    }
  }

  // Runs fn(T&) under the exclusive lock. If fn throws, the mark is set and
  // the exception is rethrown.
  template <class F>
  auto write(F&& fn) -> std::expected<std::invoke_result_t<F, T&>, LockPoisoned> {
    using R = std::invoke_result_t<F, T&>;
    static_assert(!std::is_reference_v<R>, "copy out of the lock; never return a reference into it");
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(LockPoisoned{});
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(std::forward<F>(fn), value_);
        return {};
      } else {
        return std::invoke(std::forward<F>(fn), value_);
      }
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace qs
