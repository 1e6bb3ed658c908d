#pragma once
// The queue between the volume listener and the rescanner: an unbounded
// first-in first-out queue of volume change kinds, closed by the listener
// when it ends.
//
// The rescanner sees only its receiving side, VolumeEventReceiver, which also
// owns the clock that the batching deadlines are measured on, so a test can
// feed a scripted queue on a clock of its own.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/volume_source.hpp"

namespace qs {

using WatchClock = std::chrono::steady_clock;

struct Received {
  enum class Status : std::uint8_t { Event, TimedOut, Closed };
  Status status = Status::Closed;
  // For Status::Event.
  VolumeChangeKind kind = VolumeChangeKind::Arrival;
};

class VolumeEventReceiver {
 public:
  virtual ~VolumeEventReceiver() = default;
  // Waits without limit for the next event; nothing once the queue is closed
  // and every event in it taken.
  virtual std::optional<VolumeChangeKind> receive() = 0;
  // The same, waiting no later than `deadline`.
  virtual Received receive_until(WatchClock::time_point deadline) = 0;
  virtual WatchClock::time_point now() = 0;
};

class VolumeEventChannel final : public VolumeEventReceiver {
 public:
  // Queues the event; after close() it is dropped.
  void send(VolumeChangeKind kind);
  // Receivers still take what is queued, then see the queue closed.
  void close();

  std::optional<VolumeChangeKind> receive() override;
  Received receive_until(WatchClock::time_point deadline) override;
  WatchClock::time_point now() override { return WatchClock::now(); }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<VolumeChangeKind> queue_;
  bool closed_ = false;
};

}  // namespace qs
