#include "drives/rescan.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "demo_mode/local_pad.hpp"
#include "drive_fixture.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/pad_log.hpp"
#include "support/file_events.hpp"
#include "support/local_pad_len.hpp"
#include "vault/second_factor/unlock_set.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::event_names;
using test::event_summary;
using test::uid_of;
using Strings = std::vector<std::string>;

class Rescan : public test::DrivesTest {
 protected:
  void rescan(bool emit_list = true, bool force_local_pad = false) {
    ASSERT_TRUE(rescan_and_emit(app_, emit_list, force_local_pad));
  }
  static std::string key(const fs::path& mount) { return (mount / ".USBKEY01.dat").string(); }
};

TEST_F(Rescan, NoDrivesGiveAnEmptyListOnlyWhenAsked) {
  rescan();
  auto events = take_events();
  ASSERT_EQ(event_names(events), Strings{"dongle:list"});
  EXPECT_EQ(events[0].payload.dump(), "[]");
  rescan(false);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(Rescan, RemovedFirstThenAddedAndChangedInScanOrderThenTheList) {
  const auto a = drive("a", uid_of(1));
  const auto b = drive("b", uid_of(2));
  rescan();
  EXPECT_EQ(event_summary(take_events()), (Strings{"dongle:added " + key(a), "dongle:added " + key(b),
                                                   "dongle:list [" + key(a) + " " + key(b) + "]"}));

  // B goes, C comes, and A's log appears.
  ASSERT_TRUE(volumes_->remove(b));
  const auto c = drive("c", uid_of(3));
  test::spit(a / otpl_file_name(uid_of(1)), std::vector<std::uint8_t>(96, 0));
  rescan(false);
  const auto events = take_events();
  EXPECT_EQ(event_summary(events), (Strings{"dongle:removed " + key(b), "dongle:changed " + key(a),
                                            "dongle:added " + key(c), "dongle:list [" + key(a) + " " + key(c) + "]"}));
  EXPECT_EQ(events[1].payload["log_present"], true);                       // the new record
  EXPECT_EQ(events[0].payload["key_uid_hex"], key_uid_to_hex(uid_of(2)));  // the old one
  EXPECT_EQ(list().size(), 2u);
}

TEST_F(Rescan, OnlyTheFiveComparedFieldsGiveChanged) {
  const auto a = drive("a", uid_of(1));
  rescan();
  take_events();

  // A new label, file system and size, and a key file rewritten as SLAVE
  // with the same uid: no per-record event, and nothing at all without the list.
  ASSERT_TRUE(volumes_->update(VolumeInfo{a, "RELABELLED", "ext4", 4096, true}));
  test::write_plain_key_file(a / ".USBKEY01.dat", uid_of(1), kRoleSlave, 5);
  rescan(false);
  EXPECT_TRUE(take_events().empty());
  rescan(true);
  auto events = take_events();
  ASSERT_EQ(event_names(events), Strings{"dongle:list"});
  EXPECT_EQ(events[0].payload[0]["drive_label"], "RELABELLED");
  EXPECT_EQ(events[0].payload[0]["role"], "SLAVE");

  // Another uid at the same key path is a change.
  test::write_plain_key_file(a / ".USBKEY01.dat", uid_of(7));
  rescan(false);
  EXPECT_EQ(event_summary(take_events()), (Strings{"dongle:changed " + key(a), "dongle:list [" + key(a) + "]"}));
}

TEST_F(Rescan, ListAndEventsFollowScanOrderSoTheFirstMasterIsListedFirst) {
  const auto b = drive("b", uid_of(2));
  const auto slave = drive("s", uid_of(2), kRoleSlave);
  const auto a = drive("a", uid_of(1));
  rescan();
  EXPECT_EQ(event_summary(take_events()),
            (Strings{"dongle:added " + key(b), "dongle:added " + key(slave), "dongle:added " + key(a),
                     "dongle:list [" + key(b) + " " + key(slave) + " " + key(a) + "]"}));
  ASSERT_TRUE(first_master_dongle(state_->dongles));
  EXPECT_EQ(first_master_dongle(state_->dongles)->key_path, fs::path(key(b)));
}

TEST_F(Rescan, ReplugUnderAnotherPathDropsTheKeysUnlocks) {
  const auto x = drive("x", uid_of(1));
  rescan();
  take_events();
  mark_vault_unlocked(state_->unlocked_vaults, uid_of(1), 42);

  ASSERT_TRUE(volumes_->remove(x));
  const auto y = folder("y");
  fs::rename(x / ".USBKEY01.dat", y / ".USBKEY01.dat");
  volumes_->add(y);
  rescan();
  EXPECT_EQ(event_summary(take_events()),
            (Strings{"dongle:removed " + key(x), "dongle:added " + key(y), "dongle:list [" + key(y) + "]"}));
  EXPECT_FALSE(is_vault_unlocked(state_->unlocked_vaults, uid_of(1), 42));
}

TEST_F(Rescan, UnlockDropsForVanishedUidsPathsAndReplacedKeys) {
  drive("a", uid_of(1));
  const auto slave = drive("s", uid_of(1), kRoleSlave);
  const auto b = drive("b", uid_of(2));
  drive("d", uid_of(5));
  rescan();
  for (std::uint8_t u : {1, 2, 5, 9}) mark_vault_unlocked(state_->unlocked_vaults, uid_of(u), u);

  // The SLAVE clone of uid 1 is pulled while its MASTER stays; B's path now
  // holds another key; D stays; uid 9 was never listed.
  ASSERT_TRUE(volumes_->remove(slave));
  test::write_plain_key_file(b / ".USBKEY01.dat", uid_of(4));
  rescan();
  EXPECT_FALSE(is_vault_unlocked(state_->unlocked_vaults, uid_of(1), 1));
  EXPECT_FALSE(is_vault_unlocked(state_->unlocked_vaults, uid_of(2), 2));
  EXPECT_TRUE(is_vault_unlocked(state_->unlocked_vaults, uid_of(5), 5));
  EXPECT_TRUE(is_vault_unlocked(state_->unlocked_vaults, uid_of(9), 9));

  // A rescan that changes nothing drops nothing.
  mark_vault_unlocked(state_->unlocked_vaults, uid_of(1), 1);
  rescan();
  EXPECT_TRUE(is_vault_unlocked(state_->unlocked_vaults, uid_of(1), 1));
}

// A key file whose header reads but whose tail can't: the pad is cut short.
void cut_pad_short(const fs::path& key_file) {
  auto bytes = test::slurp(key_file);
  bytes.resize(kKeyHeaderLen + 16);
  test::spit(key_file, bytes);
}

TEST_F(Rescan, IntegrityKeysFromTheFirstReadableCandidateMasterFirst) {
  // A SLAVE listed before the MASTER: the MASTER's tail wins.
  const auto s = drive("s", uid_of(1), kRoleSlave, 101);
  const auto m = drive("m", uid_of(1), kRoleMaster, 102);
  rescan();
  EXPECT_EQ(integrity_slot().fingerprint(), test::tail_fingerprint_of_seed(102));

  // The same MASTER again leaves the installed set as it is.
  const auto installed = integrity_slot().current();
  ASSERT_TRUE(installed);
  rescan();
  EXPECT_EQ(integrity_slot().current()->get(), installed->get());

  // The MASTER's tail can't be read: the next candidate, the SLAVE.
  cut_pad_short(m / ".USBKEY01.dat");
  rescan();
  EXPECT_EQ(integrity_slot().fingerprint(), test::tail_fingerprint_of_seed(101));

  // No tail readable at all: the keys stay as they were.
  cut_pad_short(s / ".USBKEY01.dat");
  rescan();
  EXPECT_EQ(integrity_slot().fingerprint(), test::tail_fingerprint_of_seed(101));

  // No MASTER: the first record, then the others in list order.
  volumes_->remove(s);
  volumes_->remove(m);
  const auto s1 = drive("s1", uid_of(2), kRoleSlave, 103);
  drive("s2", uid_of(2), kRoleSlave, 104);
  rescan();
  EXPECT_EQ(integrity_slot().fingerprint(), test::tail_fingerprint_of_seed(103));
  cut_pad_short(s1 / ".USBKEY01.dat");
  rescan();
  EXPECT_EQ(integrity_slot().fingerprint(), test::tail_fingerprint_of_seed(104));
}

TEST_F(Rescan, MarkedListLockReadsAsEmpty) {
  drive("a", uid_of(1));
  EXPECT_THROW((void)state_->dongles.write([](auto&) { throw std::runtime_error("fault"); }), std::runtime_error);
  rescan();
  rescan();
  // Each run finds no previous list, so the drive is "added" every time.
  EXPECT_EQ(event_names(take_events()), (Strings{"dongle:added", "dongle:list", "dongle:added", "dongle:list"}));
}

// The local pad.
class RescanLocalPad : public Rescan {};

TEST_F(RescanLocalPad, JoinsAnEmptyListWhenForcedStaysAndLeavesForARealKey) {
  const test::LocalPadLenScope real_length(kDemoPadLen);  // this test checks the real length
  // Enabled on disk, but never forced into the list in this run: not listed.
  ASSERT_TRUE(enable_demo_mode(test::pad_keys()));
  rescan();
  EXPECT_EQ(event_names(take_events()), Strings{"dongle:list"});

  rescan(true, true);
  auto events = take_events();
  ASSERT_EQ(event_names(events), (Strings{"dongle:added", "dongle:list"}));
  const auto& demo = events[0].payload;
  EXPECT_EQ(demo["mount_point"], root().string());
  EXPECT_EQ(demo["key_path"], (root() / ".DEMO0001.dat").string());
  EXPECT_EQ(demo["role"], "MASTER");
  EXPECT_EQ(demo["pad_bytes"], 20971520u);
  EXPECT_EQ(demo["key_len"], 20971520u);
  EXPECT_EQ(demo["log_present"], true);
  EXPECT_EQ(demo["is_demo"], true);
  EXPECT_EQ(demo["drive_label"], "Demo");
  EXPECT_TRUE(demo["drive_capacity"].is_null());
  EXPECT_TRUE(demo["drive_filesystem"].is_null());
  EXPECT_TRUE(state_->demo_dongle_injected);

  // Stays while no key file is found.
  rescan();
  EXPECT_EQ(event_names(take_events()), Strings{"dongle:list"});
  ASSERT_EQ(list().size(), 1u);

  // A real key appears: the local pad leaves and the flag clears.
  const auto a = drive("a", uid_of(1));
  rescan();
  EXPECT_EQ(event_summary(take_events()), (Strings{"dongle:removed " + (root() / ".DEMO0001.dat").string(),
                                                   "dongle:added " + key(a), "dongle:list [" + key(a) + "]"}));
  EXPECT_FALSE(state_->demo_dongle_injected);

  // And it does not come back on its own once the key goes.
  volumes_->remove(a);
  rescan();
  EXPECT_EQ(event_summary(take_events()), (Strings{"dongle:removed " + key(a), "dongle:list []"}));
}

// A rescan of a listed local pad whose files are in order only reads them,
// and its key file once.
TEST_F(RescanLocalPad, APadInPlaceIsReadOnceAndNothingIsWritten) {
  ASSERT_TRUE(enable_demo_mode(test::pad_keys()));
  rescan(true, true);
  ASSERT_TRUE(state_->demo_dongle_injected);
  take_events();
  test::FileEvents changes(root(), test::kFolderChanges);
  test::OpenCounter key_opens(key_path());
  rescan();
  EXPECT_EQ(event_names(take_events()), Strings{"dongle:list"});
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(key_opens.opens(), 1);
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(RescanLocalPad, DisabledPadIsNotListedEvenWhenForced) {
  rescan(true, true);
  EXPECT_EQ(event_names(take_events()), Strings{"dongle:list"});
  EXPECT_FALSE(state_->demo_dongle_injected);
}

TEST_F(RescanLocalPad, FailureToPrepareIsLoggedAndClearsTheFlag) {
  ASSERT_TRUE(enable_demo_mode(test::pad_keys()));
  rescan(true, true);
  ASSERT_TRUE(state_->demo_dongle_injected);
  take_events();

  // The key file's header is damaged.
  auto bytes = test::slurp(key_path());
  bytes[20] ^= 0x01;
  test::spit(key_path(), bytes);
  testing::internal::CaptureStderr();
  rescan();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "demo_mode: failed to provision/inject demo dongle: DEMO_KEYFILE_DAMAGED_OR_MISSING: demo .dat header "
            "checksum mismatch\n");
  EXPECT_FALSE(state_->demo_dongle_injected);
  EXPECT_EQ(event_names(take_events()), (Strings{"dongle:removed", "dongle:list"}));
  EXPECT_TRUE(list().empty());
}

// A volume source that holds the first listing until told to let it go (or
// until a short wait passes), so a second rescan can be started meanwhile.
class GatedVolumes final : public VolumeSource {
 public:
  explicit GatedVolumes(std::shared_ptr<FolderVolumeSource> inner) : inner_(std::move(inner)) {}

  std::vector<VolumeInfo> list_volumes() override {
    auto volumes = inner_->list_volumes();
    std::unique_lock lock(m_);
    if (calls_++ == 0) {
      first_listed_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::milliseconds(300), [&] { return released_; });
    }
    return volumes;
  }
  std::expected<std::unique_ptr<VolumeWatch>, VolumeWatchError> subscribe() override { return inner_->subscribe(); }
  void wait_first_listed() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return first_listed_; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<FolderVolumeSource> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool first_listed_ = false;
  bool released_ = false;
};

TEST_F(Rescan, OverlappingRescansEndWithTheListOfTheLastState) {
  const auto a = drive("a", uid_of(1));
  auto gated = std::make_shared<GatedVolumes>(volumes_);
  platform_.volumes = gated;

  // The first rescan lists the volumes while A is in, and is held there.
  std::thread first([&] { EXPECT_TRUE(rescan_and_emit(app_, true, false)); });
  gated->wait_first_listed();
  // A is pulled out, and a second rescan runs; it lets the first one go once
  // it is done (or the first one goes on after a short wait, if the second
  // has to wait for it).
  ASSERT_TRUE(volumes_->remove(a));
  std::thread second([&] {
    EXPECT_TRUE(rescan_and_emit(app_, true, false));
    gated->release();
  });
  first.join();
  second.join();

  EXPECT_TRUE(list().empty());
  const auto events = take_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(event_summary(events).back(), "dongle:list []");
}

}  // namespace
}  // namespace qs
