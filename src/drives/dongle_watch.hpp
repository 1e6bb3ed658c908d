#pragma once
// The key-drive watcher: a listener thread that passes each mount and unmount
// of the volume source on to a queue, and a rescanner thread that folds each
// burst of them into one rescan.
//
// The rescanner takes the first event of a batch, collects every further
// event that arrives within 450 ms of its receipt, and then rescans. When the
// batch held a removal, it first drops the second-factor unlocks of every key
// in the current list, so pulling any volume out locks the vaults again.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "drives/volume_channel.hpp"
#include "platform/volume_source.hpp"
#include "state/app.hpp"

namespace qs {

// Measured from the receipt of a batch's first event.
inline constexpr std::chrono::milliseconds kCollectionWindow{450};

struct VolumeBatch {
  std::size_t events = 0;
  bool removal = false;
};

// The rescanner's loop: hands every complete batch to on_batch, on this
// thread, until the queue closes. A queue that closes while a batch is being
// collected ends the loop without handing that batch on.
void run_rescan_loop(VolumeEventReceiver& events, const std::function<void(const VolumeBatch&)>& on_batch);

// What the rescanner does with a batch: the unlock drops after a removal, then
// rescan_and_emit with the events on. A failure is written to standard error
// as "dongle_watch: rescan_and_emit (volume watcher) failed: <text>".
void rescan_after_volume_batch(App& app, const VolumeBatch& batch);

// The listener's pauses before it watches again.
struct ListenerPauses {
  std::chrono::milliseconds subscribe_retry{1000};  // after a watch that could not be set up
  std::chrono::milliseconds resubscribe{500};       // after a watch that broke
};

// The listener's loop: watches the source (through `first_watch` first, when
// given) and sends the kind of each change on the channel, subscribing again
// after a failure (one "dongle_watch: volume watcher: ..." line each time),
// until `stop` is requested or the source says it can't watch at all. Closes
// the channel when it ends.
void run_volume_listener(VolumeSource* source, VolumeEventChannel& channel, std::stop_token stop,
                         const ListenerPauses& pauses = {}, std::unique_ptr<VolumeWatch> first_watch = nullptr);

// The two watcher threads over app.platform.volumes. start_dongle_watch
// detaches them for the life of the process; a test keeps them and stops them.
class DongleWatchThreads {
 public:
  // Subscribes to the source before it returns, so every mount or unmount
  // after it is seen. "failed to spawn thread: <reason>" when a thread can't
  // be started (no thread is left running then).
  static std::expected<DongleWatchThreads, std::string> start(App& app, const ListenerPauses& pauses = {});

  DongleWatchThreads(DongleWatchThreads&&) = default;
  DongleWatchThreads& operator=(DongleWatchThreads&&) = delete;
  ~DongleWatchThreads() { stop_and_join(); }

  // Stops the listener, whose end closes the queue and so ends the rescanner
  // (a batch being collected is dropped), and waits for both.
  void stop_and_join();
  void detach();

 private:
  DongleWatchThreads() = default;
  std::stop_source stop_;
  std::thread listener_;
  std::thread rescanner_;
};

// Start-up: one rescan with the events on ("dongle_watch: initial
// rescan_and_emit failed: <text>" on standard error if it fails), then the two
// threads, detached. `app` must live as long as the process. A thread that
// can't be started stops the process.
void start_dongle_watch(App& app);

}  // namespace qs
