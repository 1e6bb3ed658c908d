/*
 * Keeps the key-drive list current while volumes come and go, with two threads joined by one event
 * channel. The listener subscribes to volume changes and sends their kinds; the rescanner gathers
 * them into batches, drops unlocks after a removal and rescans. Stopping runs the same way: the
 * stop request ends the listener, which closes the channel, which ends the rescanner. Failures in
 * either thread are written to stderr.
 */
#include "drives/dongle_watch.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "drives/rescan.hpp"
#include "vault/second_factor/unlock_set.hpp"

namespace qs {
namespace {

void watch_diag(std::string_view line) { fmt::print(stderr, "dongle_watch: {}\n", line); }

// rescan_and_emit with an exception turned into its text, for the thread
// entries and start-up.
std::expected<void, std::string> rescan_without_throwing(App& app) {
  try {
    return rescan_and_emit(app, true, false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown exception"));
  }
}

// Sleeps, waking early when a stop is requested.
void pause_for(std::chrono::milliseconds d, std::stop_token stop) {
  // Nothing notifies cv and the predicate stays false, so the wait ends on the time or on the stop
  // token. Only condition_variable_any has a wait that takes the token.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  (void)cv.wait_for(lock, stop, d, [] { return false; });
}

void listen(VolumeSource& source, std::unique_ptr<VolumeWatch> watch, VolumeEventChannel& channel, std::stop_token stop,
            const ListenerPauses& pauses) {
  const VolumeChangeHandler send = [&](const VolumeChange& change) { channel.send(change.kind); };
  while (!stop.stop_requested()) {
    if (!watch) {
      auto made = source.subscribe();
      if (!made) {
        // An unsupported source can't start working later, so the listener gives up; any other
        // failure is tried again after a pause.
        if (made.error().kind == VolumeWatchFailure::Unsupported) {
          watch_diag(fmt::format("volume watcher: init failed: {}", made.error().text));
          return;
        }
        watch_diag(fmt::format("volume watcher: subscribe to volume changes failed: {}", made.error().text));
        pause_for(pauses.subscribe_retry, stop);
        continue;
      }
      watch = std::move(*made);
    }
    auto ran = watch->run(send, stop);
    // A watch is run once. Resetting it makes the next round subscribe anew.
    watch.reset();
    // Tested before the messages, so a requested stop isn't reported as a lost event stream.
    if (stop.stop_requested()) return;
    if (ran)
      watch_diag("volume watcher: event stream ended");
    else
      watch_diag(fmt::format("volume watcher: event read failed: {}", ran.error().text));
    pause_for(pauses.resubscribe, stop);
  }
}

}  // namespace

void run_rescan_loop(VolumeEventReceiver& events, const std::function<void(const VolumeBatch&)>& on_batch) {
  while (true) {
    const auto first = events.receive();
    if (!first) return;
    // The window is fixed by the first event, and later ones don't extend it, so a steady stream
    // can't put off the rescan. Arrival, removal, arrival within one window give a single batch of
    // 3 events with removal set.
    const auto deadline = events.now() + kCollectionWindow;
    VolumeBatch batch{1, *first == VolumeChangeKind::Removal};
    while (events.now() < deadline) {
      const Received r = events.receive_until(deadline);
      // A channel closed inside the window ends the loop at once, and the batch begun is dropped
      // without a rescan.
      if (r.status == Received::Status::Closed) return;
      if (r.status == Received::Status::TimedOut) break;
      ++batch.events;
      if (r.kind == VolumeChangeKind::Removal) batch.removal = true;
    }
    on_batch(batch);
  }
}

void rescan_after_volume_batch(App& app, const VolumeBatch& batch) {
  if (batch.removal) {
    // The batch doesn't say which drive went, so unlocks are dropped for every listed key, even if
    // the drive is already back. The uids are taken before the rescan, while the list still shows
    // the earlier drives; the set keeps one entry for drives sharing a key.
    std::set<KeyUid> uids;
    (void)app.state.dongles.read([&](const std::vector<DongleRecord>& list) {
      for (const auto& r : list) uids.insert(r.key_uid);
    });
    for (const KeyUid& uid : uids) drop_unlocks_for_key(app.state.unlocked_vaults, uid);
  }
  if (auto r = rescan_without_throwing(app); !r)
    watch_diag(fmt::format("rescan_and_emit (volume watcher) failed: {}", r.error()));
}

void run_volume_listener(VolumeSource* source, VolumeEventChannel& channel, std::stop_token stop,
                         const ListenerPauses& pauses, std::unique_ptr<VolumeWatch> first_watch) {
  // Declared ahead of the first return, so each way out closes the channel. Without that, the
  // rescanner would wait in receive() for good and stop_and_join would hang.
  struct CloseAtEnd {
    VolumeEventChannel& channel;
    ~CloseAtEnd() { channel.close(); }
  } close_at_end{channel};
  if (source == nullptr) {
    watch_diag("volume watcher: init failed: no volume source");
    return;
  }
  try {
    listen(*source, std::move(first_watch), channel, std::move(stop), pauses);
  } catch (const std::exception& e) {
    watch_diag(fmt::format("volume watcher: failed: {}", e.what()));
  } catch (...) {
    watch_diag("volume watcher: failed: unknown exception");
  }
}

std::expected<DongleWatchThreads, std::string> DongleWatchThreads::start(App& app, const ListenerPauses& pauses) {
  DongleWatchThreads threads;
  auto channel = std::make_shared<VolumeEventChannel>();
  // Subscribed here, so every change after start() returns is seen; if that
  // fails, the listener tries again (and says why) on its own thread.
  std::unique_ptr<VolumeWatch> first_watch;
  if (const auto& source = app.platform.volumes)
    if (auto made = source->subscribe()) first_watch = std::move(*made);
  try {
    // The thread holds its own copies of the source pointer, the channel pointer and the stop
    // token, so they stay valid after start() returns.
    threads.listener_ = std::thread([source = app.platform.volumes, channel, stop = threads.stop_.get_token(), pauses,
                                     first = std::move(first_watch)]() mutable {
      run_volume_listener(source.get(), *channel, stop, pauses, std::move(first));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("failed to spawn thread: {}", e.what()));
  }
  try {
    // app is held by reference and must outlive this thread.
    threads.rescanner_ = std::thread([&app, channel] {
      try {
        run_rescan_loop(*channel, [&app](const VolumeBatch& batch) { rescan_after_volume_batch(app, batch); });
      } catch (const std::exception& e) {
        watch_diag(fmt::format("rescanner failed: {}", e.what()));
      } catch (...) {
        watch_diag("rescanner failed: unknown exception");
      }
    });
  } catch (const std::system_error& e) {
    // The listener is already running here, and destroying a joinable std::thread ends the
    // process, so it is joined before returning.
    threads.stop_and_join();
    return std::unexpected(fmt::format("failed to spawn thread: {}", e.what()));
  }
  return threads;
}

// The listener is joined first because its end closes the channel the rescanner waits on. A batch
// in progress is finished before this returns. The joinable tests allow for a thread that was
// never started, and for a second call.
void DongleWatchThreads::stop_and_join() {
  stop_.request_stop();
  if (listener_.joinable()) listener_.join();
  if (rescanner_.joinable()) rescanner_.join();
}

void DongleWatchThreads::detach() {
  if (listener_.joinable()) listener_.detach();
  if (rescanner_.joinable()) rescanner_.detach();
}

void start_dongle_watch(App& app) {
  if (auto r = rescan_without_throwing(app); !r)
    watch_diag(fmt::format("initial rescan_and_emit failed: {}", r.error()));
  auto threads = DongleWatchThreads::start(app);
  if (!threads) {
    fmt::print(stderr, "{}\n", threads.error());
    // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
    // pushed out first.
    std::fflush(stderr);
    std::_Exit(101);
  }
  threads->detach();
}

}  // namespace qs
