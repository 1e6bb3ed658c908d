/*
 * Tests the path from a volume change to the events of a rescan, first piece by piece and then
 * with real threads. A listener turns changes reported by a volume source into entries of a queue;
 * the rescan loop gathers entries into batches and hands each batch on for a rescan. Batching is
 * tested on a scripted clock, so its times are exact and no test time passes. The listener tests
 * use a source that fails on demand, and the last test runs everything together on folder volumes.
 */
#include "drives/dongle_watch.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "drive_fixture.hpp"
#include "drives/rescan.hpp"
#include "vault/second_factor/unlock_set.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::uid_of;
using Strings = std::vector<std::string>;

constexpr auto kArrival = VolumeChangeKind::Arrival;
constexpr auto kRemoval = VolumeChangeKind::Removal;

// A queue whose events arrive at scripted times on a clock of its own: time
// moves only when the rescanner waits (to the next arrival or its deadline)
// or when a batch's handler spends some.
class ScriptedQueue final : public VolumeEventReceiver {
 public:
  struct Step {
    milliseconds at;
    std::optional<VolumeChangeKind> kind;  // none: the queue closes then
  };
  explicit ScriptedQueue(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  // An exhausted script reads as a closed queue, which is what ends the rescan loop in the cases
  // that have no closing step.
  std::optional<VolumeChangeKind> receive() override {
    if (steps_.empty()) return std::nullopt;
    const Step s = take();
    return s.kind;
  }
  Received receive_until(WatchClock::time_point deadline) override {
    // The comparison includes equality: with a deadline of 450 ms, an event at 450 ms stays queued
    // for the next batch. An exhausted script times out here instead of closing, so a batch
    // already begun is still completed.
    if (steps_.empty() || start_ + steps_.front().at >= deadline) {
      now_ = std::max(now_, deadline);
      return {Received::Status::TimedOut};
    }
    const Step s = take();
    if (!s.kind) return {Received::Status::Closed};
    return {Received::Status::Event, *s.kind};
  }
  WatchClock::time_point now() override { return now_; }

  // Moves the clock without taking a step, so events due in the meantime wait in the queue as they
  // would during a slow rescan.
  void spend(milliseconds d) { now_ += d; }
  milliseconds elapsed() const { return std::chrono::duration_cast<milliseconds>(now_ - start_); }

 private:
  Step take() {
    Step s = steps_.front();
    steps_.pop_front();
    // The clock never runs backwards: an event due at 500 ms but taken when the clock stands at
    // 750 ms counts as received at 750 ms.
    now_ = std::max(now_, start_ + s.at);
    return s;
  }
  // Both times start out equal, so the script's times and elapsed() count from the same zero.
  WatchClock::time_point start_{};
  WatchClock::time_point now_{};
  std::deque<Step> steps_;
};

struct SeenBatch {
  milliseconds at;
  std::size_t events;
  bool removal;
  friend bool operator==(const SeenBatch&, const SeenBatch&) = default;
};

// Lets a failed comparison print the batches as readable text.
std::ostream& operator<<(std::ostream& os, const SeenBatch& b) {
  return os << "{at " << b.at.count() << "ms, " << b.events << " events, removal " << b.removal << "}";
}

std::vector<SeenBatch> batches_of(std::vector<ScriptedQueue::Step> steps, milliseconds rescan_cost = milliseconds(0)) {
  ScriptedQueue queue(std::move(steps));
  std::vector<SeenBatch> seen;
  run_rescan_loop(queue, [&](const VolumeBatch& b) {
    // The time is noted before the cost is spent, so it marks when the rescan begins, not when it
    // ends.
    seen.push_back({queue.elapsed(), b.events, b.removal});
    queue.spend(rescan_cost);
  });
  return seen;
}

TEST(RescanLoop, BatchesEventsWithin450MsOfTheFirst) {
  struct Case {
    const char* what;
    std::vector<ScriptedQueue::Step> steps;
    milliseconds rescan_cost;
    std::vector<SeenBatch> batches;
  };
  // Expected times follow from the first event's receipt plus 450 ms. In the slow rescan case the
  // removal at 0 gives a batch at 450, and the rescan lasts until 750. The events of 500 and 600
  // are both received at 750, so their batch is due at 1200 and holds two events.
  const std::vector<Case> cases = {
      {"three events within 200 ms: one rescan 450 ms after the first",
       {{milliseconds(0), kArrival}, {milliseconds(100), kArrival}, {milliseconds(200), kArrival}},
       milliseconds(0),
       {{milliseconds(450), 3, false}}},
      {"an event 600 ms after the first starts the next batch",
       {{milliseconds(0), kArrival}, {milliseconds(600), kArrival}},
       milliseconds(0),
       {{milliseconds(450), 1, false}, {milliseconds(1050), 1, false}}},
      {"an event at exactly 450 ms is not part of the batch",
       {{milliseconds(0), kArrival}, {milliseconds(449), kArrival}, {milliseconds(450), kArrival}},
       milliseconds(0),
       {{milliseconds(450), 2, false}, {milliseconds(900), 1, false}}},
      {"any removal marks the batch",
       {{milliseconds(0), kArrival},
        {milliseconds(10), kRemoval},
        {milliseconds(20), kArrival},
        {milliseconds(1000), kArrival}},
       milliseconds(0),
       {{milliseconds(450), 3, true}, {milliseconds(1450), 1, false}}},
      {"events during a rescan wait and start the next batch at their receipt",
       {{milliseconds(0), kRemoval}, {milliseconds(500), kArrival}, {milliseconds(600), kArrival}},
       milliseconds(300),
       {{milliseconds(450), 1, true}, {milliseconds(1200), 2, false}}},
      {"a queue that closes while a batch is collected ends without a rescan",
       {{milliseconds(0), kArrival}, {milliseconds(100), std::nullopt}},
       milliseconds(0),
       {}},
      {"a queue that closes between batches ends after the last rescan",
       {{milliseconds(0), kArrival}, {milliseconds(700), std::nullopt}},
       milliseconds(0),
       {{milliseconds(450), 1, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(batches_of(c.steps, c.rescan_cost), c.batches) << c.what;
}

TEST(VolumeEventChannel, DeliversInOrderThenClosedAfterTheQueueDrains) {
  VolumeEventChannel channel;
  channel.send(kArrival);
  channel.send(kRemoval);
  EXPECT_EQ(channel.receive(), kArrival);
  // The deadline has already passed by the time it is checked, yet a waiting event must be
  // delivered. The same call on the empty queue then times out.
  const Received second = channel.receive_until(WatchClock::now());
  EXPECT_EQ(second.status, Received::Status::Event);
  EXPECT_EQ(second.kind, kRemoval);
  EXPECT_EQ(channel.receive_until(WatchClock::now()).status, Received::Status::TimedOut);

  channel.send(kArrival);
  channel.close();
  channel.send(kRemoval);  // dropped
  EXPECT_EQ(channel.receive(), kArrival);
  EXPECT_EQ(channel.receive(), std::nullopt);
  // The deadline is an hour away, so a closed queue has to answer at once or the test would
  // visibly hang.
  EXPECT_EQ(channel.receive_until(WatchClock::now() + std::chrono::hours(1)).status, Received::Status::Closed);
}

class WatchBatch : public test::DrivesTest {};

TEST_F(WatchBatch, RemovalDropsEveryListedKeysUnlocksBeforeTheRescan) {
  drive("master", uid_of(1));
  drive("other", uid_of(2));
  // Fills the list with both drives. Their events are then taken out, so later checks see just
  // what the batches cause.
  ASSERT_TRUE(rescan_and_emit(app_, true, false));
  take_events();
  // Uid 3 belongs to no drive in the list, which makes its unlock the control for the removal
  // below.
  for (std::uint8_t u : {1, 2, 3}) mark_vault_unlocked(state_->unlocked_vaults, uid_of(u), u);

  // Arrivals only: nothing dropped, and the rescan runs.
  rescan_after_volume_batch(app_, {2, false});
  EXPECT_TRUE(is_vault_unlocked(state_->unlocked_vaults, uid_of(1), 1));
  EXPECT_EQ(test::event_names(take_events()), Strings{"dongle:list"});

  // An unrelated volume pulled while both key drives stay: their unlocks go,
  // the rescan removes nothing and lists both.
  const auto stick = folder("stick");
  // No watcher thread runs in this test, so changing the source triggers nothing by itself; the
  // batch is passed in by hand.
  volumes_->add(stick);
  ASSERT_TRUE(volumes_->remove(stick));
  rescan_after_volume_batch(app_, {1, true});
  EXPECT_FALSE(is_vault_unlocked(state_->unlocked_vaults, uid_of(1), 1));
  EXPECT_FALSE(is_vault_unlocked(state_->unlocked_vaults, uid_of(2), 2));
  // The removal clears unlocks by the uids of listed records, so one whose key is not in the list
  // is left alone.
  EXPECT_TRUE(is_vault_unlocked(state_->unlocked_vaults, uid_of(3), 3));
  const auto events = take_events();
  ASSERT_EQ(test::event_names(events), Strings{"dongle:list"});
  EXPECT_EQ(events[0].payload.size(), 2u);
}

// A source whose watches fail as scripted (Unsupported and Subscribe when
// subscribing, Stream once running), then deliver one arrival and wait for
// the stop.
class FlakyVolumes final : public VolumeSource {
 public:
  explicit FlakyVolumes(std::vector<VolumeWatchFailure> failures) : failures_(failures.begin(), failures.end()) {}
  std::vector<VolumeInfo> list_volumes() override { return {}; }
  // Takes one scripted failure per call and works normally once none are left.
  std::expected<std::unique_ptr<VolumeWatch>, VolumeWatchError> subscribe() override {
    std::optional<VolumeWatchFailure> failure;
    if (!failures_.empty()) {
      failure = failures_.front();
      failures_.pop_front();
    }
    // A Stream failure has to let the subscription succeed, because it belongs to the running
    // watch; it is handed on to the watch as a flag.
    if (failure && *failure != VolumeWatchFailure::Stream)
      return std::unexpected(VolumeWatchError{*failure, "scripted"});
    return std::make_unique<Watch>(failure.has_value());
  }

 private:
  class Watch final : public VolumeWatch {
   public:
    explicit Watch(bool breaks) : breaks_(breaks) {}
    std::expected<void, VolumeWatchError> run(const VolumeChangeHandler& on_change, std::stop_token stop) override {
      // Breaks before reporting a change, so a failed watch adds nothing to the queue and the
      // arrival can be put down to a working one.
      if (breaks_) return std::unexpected(VolumeWatchError{VolumeWatchFailure::Stream, "scripted"});
      on_change({kArrival, "/x"});
      // The predicate never holds, so a stop request is what ends the wait. It wakes the condition
      // variable through the token, and no other thread needs this mutex.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      (void)cv.wait(lock, stop, [] { return false; });
      return {};
    }

   private:
    bool breaks_;
  };
  std::deque<VolumeWatchFailure> failures_;
};

TEST(VolumeListener, RetriesAfterFailuresAndClosesTheQueueAtTheEnd) {
  // The first subscription fails, the second succeeds but its watch breaks, and the third works,
  // so a single arrival needs two retries.
  FlakyVolumes source({VolumeWatchFailure::Subscribe, VolumeWatchFailure::Stream});
  VolumeEventChannel channel;
  std::stop_source stop;
  // Capture starts before the thread does and is read after the join, so both messages are
  // complete.
  testing::internal::CaptureStderr();
  std::thread listener([&] {
    run_volume_listener(&source, channel, stop.get_token(), {milliseconds(0), milliseconds(0)});
  });
  // Blocks until the third attempt has delivered. Asking for the stop earlier could end the
  // listener before it had gone through both failures.
  EXPECT_EQ(channel.receive(), kArrival);
  stop.request_stop();
  listener.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "dongle_watch: volume watcher: subscribe to volume changes failed: scripted\n"
            "dongle_watch: volume watcher: event read failed: scripted\n");
  EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(VolumeListener, EndsWhenTheSourceCannotWatch) {
  FlakyVolumes source({VolumeWatchFailure::Unsupported});
  VolumeEventChannel channel;
  testing::internal::CaptureStderr();
  // Runs on the test's own thread with a token that can never be stopped, so the call returns only
  // if an unsupported source ends the listener without a retry.
  run_volume_listener(&source, channel, std::stop_token{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dongle_watch: volume watcher: init failed: scripted\n");
  EXPECT_EQ(channel.receive(), std::nullopt);

  VolumeEventChannel none;
  testing::internal::CaptureStderr();
  // A null source is reported in the same way as one that cannot watch, and the queue is closed
  // here too, so a reader does not wait for ever.
  run_volume_listener(nullptr, none, std::stop_token{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dongle_watch: volume watcher: init failed: no volume source\n");
  EXPECT_EQ(none.receive(), std::nullopt);
}

class WatchThreads : public test::DrivesTest {};

TEST_F(WatchThreads, PluggingAndPullingAFolderVolumeReachesThePage) {
  // The threads start before the folder is mounted, so the key must come in through a volume
  // change.
  auto threads = DongleWatchThreads::start(app_);
  ASSERT_TRUE(threads) << threads.error();
  const auto a = folder("a");
  test::write_plain_key_file(a / ".USBKEY01.dat", uid_of(1));
  const std::string key = (a / ".USBKEY01.dat").string();
  mark_vault_unlocked(state_->unlocked_vaults, uid_of(1), 1);

  volumes_->add(a);
  EXPECT_TRUE(test::wait_for_event(
      events_, 0, [&](const RecordedEvent& e) { return e.name == "dongle:added" && e.payload["key_path"] == key; }));
  // Counted before the volume is removed, so the search for the removal starts behind the older
  // events and cannot miss the new one.
  const std::size_t after_add = events_.events().size();
  ASSERT_TRUE(volumes_->remove(a));
  EXPECT_TRUE(test::wait_for_event(events_, after_add, [&](const RecordedEvent& e) {
    return e.name == "dongle:removed" && e.payload["key_path"] == key;
  }));
  // Joining first means no rescan is still running when the unlocks and the list are read.
  threads->stop_and_join();
  EXPECT_FALSE(is_vault_unlocked(state_->unlocked_vaults, uid_of(1), 1));
  EXPECT_TRUE(list().empty());
}

}  // namespace
}  // namespace qs
