/*
 * Passes volume change kinds between threads through a deque guarded by one mutex and a condition
 * variable. Both receiving forms look at the queue before the closed flag, which is why events
 * sent ahead of close() still come out.
 */
#include "drives/volume_channel.hpp"

namespace qs {

void VolumeEventChannel::send(VolumeChangeKind kind) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(kind);
  }
  ready_.notify_one();
}

void VolumeEventChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::optional<VolumeChangeKind> VolumeEventChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  const VolumeChangeKind kind = queue_.front();
  queue_.pop_front();
  return kind;
}

Received VolumeEventChannel::receive_until(WatchClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // False only when the deadline passed with the queue empty and open; a queued event is taken
  // even after it.
  if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; }))
    return {Received::Status::TimedOut};
  if (queue_.empty()) return {Received::Status::Closed};
  const VolumeChangeKind kind = queue_.front();
  queue_.pop_front();
  return {Received::Status::Event, kind};
}

}  // namespace qs
