// Backup key drives through a pad held in memory: what the read holds, what
// each backup gets, the limits, and the drives that are refused.
#include <gtest/gtest.h>

#include "drives/backup_drive.hpp"
#include "drives/drive_target.hpp"
#include "drives/rescan.hpp"
#include "provision_fixture.hpp"
#include "support/local_pad_len.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;

// Fixture with one signed-in master of 8192 pad bytes. Its log is not empty and its counter is not
// zero, so a backup that drops the catalogue or copies the counter unchanged is noticed.
class Backup : public test::ProvisionTest {
 protected:
  // A MASTER drive with a catalogue in its log and 300 pad bytes spent, plus
  // a SLAVE key file of another pad at its root whose name sorts before
  // ".USBKEY01.dat": the read takes ".USBKEY01.dat" all the same.
  void SetUp() override {
    master_ = folder("master");
    source_ = test::write_key_file(master_ / ".USBKEY01.dat", test::KeyFileSpec{kUid, kRoleMaster, 8192, 3});
    test::write_plain_key_file(master_ / ".AAAA.dat", test::uid_of(0x99), kRoleSlave);
    master_log_ = master_ / otpl_file_name(kUid);
    KeyFile key = KeyFile::open(master_ / ".USBKEY01.dat", store());
    ASSERT_TRUE(create_vdir_vault(key, master_log_, "Vault", {{master_.string(), "Master", true}}));
    // Raises the log's counter to 300, a number that differs from both a fresh log and a used-up
    // one.
    spend(master_log_, source_.identity(), 300);
    volumes_->add(master_);
    // The drive is added after its files are complete and is then scanned, so the tests begin with
    // a master the application knows.
    ASSERT_TRUE(rescan_and_emit(app_, false, false));
  }

  // Holds the master's pad in memory and returns the handle, or an empty string after a recorded
  // failure. `copy_vdir` decides whether the log's catalogue is held with the pad, which later
  // sets what each backup's log contains.
  std::string read(bool copy_vdir) {
    auto r = read_master_pad_to_ram(*state_, store(), master_.string(), copy_vdir);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    if (!r) return {};
    EXPECT_EQ(r->key_uid_hex, key_uid_to_hex(kUid));
    EXPECT_EQ(r->source_dongle_name_hex, bytes_to_hex(source_.header.dongle_name));
    EXPECT_EQ(r->vdir_captured, copy_vdir);
    return r->handle;
  }

  static constexpr KeyUid kUid = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
                                  0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x2e, 0x2f, 0x30};
  fs::path master_;
  fs::path master_log_;
  test::TestKeyFile source_;
};

TEST_F(Backup, EachBackupIsASecondMasterOfTheSamePad) {
  // The same master is read twice, with and without its catalogue, so both kinds of backup can be
  // compared side by side.
  const std::string with_copy = read(true);
  const std::string without = read(false);
  ASSERT_EQ(with_copy.size(), 32u);
  EXPECT_NE(with_copy, without) << "two reads give two handles";

  const fs::path a = folder("a");
  const fs::path b = folder("b");
  auto ra = provision_backup_to_usb(*state_, with_copy, a.string());
  ASSERT_TRUE(ra) << ra.error();
  auto rb = provision_backup_to_usb(*state_, without, b.string());
  ASSERT_TRUE(rb) << rb.error();
  // Each backup draws a drive name of its own, even though the pad uid is shared.
  EXPECT_NE(ra->dongle_name_hex, rb->dongle_name_hex);

  for (const auto& [mount, reply] : {std::pair{a, *ra}, std::pair{b, *rb}}) {
    EXPECT_EQ(reply.key_path, (mount / ".USBKEY01.dat").string());
    EXPECT_EQ(reply.log_path, (mount / otpl_file_name(kUid)).string());
    EXPECT_EQ(reply.key_uid_hex, key_uid_to_hex(kUid));
    // The wanted header is the source's with one field exchanged, the drive name from the reply.
    // Building it again renews the checksum, so any other difference in the header shows up.
    KeyHeader want = source_.header;
    auto name = hex_decode(reply.dongle_name_hex);
    ASSERT_TRUE(name && name->size() == 8);
    std::copy(name->begin(), name->end(), want.dongle_name.begin());
    const auto bytes = test::slurp(mount / ".USBKEY01.dat");
    const auto head = build_key_header(want);
    ASSERT_EQ(bytes.size(), source_.logical.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin()));
    // The pad begins at byte 128 and has to be identical, or messages made with one drive could
    // not be read with the other.
    EXPECT_TRUE(std::equal(bytes.begin() + 128, bytes.end(), source_.logical.begin() + 128));
  }
  // With the copy: the source's log byte for byte but for `used`; without: a
  // fresh header. Both stand at the end of the usable pad, so the backup
  // hands out no range its master can.
  const auto copied = test::slurp(a / otpl_file_name(kUid));
  const auto source_log = test::slurp(master_log_);
  ASSERT_EQ(copied.size(), source_log.size());
  EXPECT_TRUE(std::equal(copied.begin() + LogHeader::SIZE, copied.end(), source_log.begin() + LogHeader::SIZE));
  auto source_header = read_otpl_header_at(master_log_);
  ASSERT_TRUE(source_header);
  EXPECT_EQ(source_header->used, 300u);
  // Taking the source's header and raising `used` from 300 to the usable length proves that no
  // other field was altered in the copy.
  LogHeader want_copy = *source_header;
  want_copy.used = usable_pad_len(8192);
  const auto want_bytes = build_otpl_header(want_copy);
  EXPECT_TRUE(std::equal(want_bytes.begin(), want_bytes.end(), copied.begin()));
  auto fresh = read_otpl_header_at(b / otpl_file_name(kUid));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->used, usable_pad_len(8192));
  // Without the catalogue the log ends right after its header.
  EXPECT_EQ(fs::file_size(b / otpl_file_name(kUid)), LogHeader::SIZE);

  // Cleared once: true, then false; the handle no longer writes.
  EXPECT_EQ(clear_pad_handle(*state_, with_copy), true);
  EXPECT_EQ(clear_pad_handle(*state_, with_copy), false);
  // An unused folder, so the refusal can come only from the cleared handle.
  auto gone = provision_backup_to_usb(*state_, with_copy, folder("c").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Pad handle not found or already cleared.");
  // Clearing the first handle left the second one in place: each read owns its held pad.
  EXPECT_EQ(clear_pad_handle(*state_, without), true);
}

TEST_F(Backup, AnotherBackupOntoTheSameDriveKeepsItsCounterAndItsVaults) {
  const std::string handle = read(false);
  const fs::path a = folder("a");
  ASSERT_TRUE(provision_backup_to_usb(*state_, handle, a.string()));
  const fs::path log = a / otpl_file_name(kUid);
  auto header = read_otpl_header_at(log);
  ASSERT_TRUE(header);
  // The identity comes from the backup's own log, as its drive name differs from the master's. The
  // counter already stands at the usable length and moves on by 700.
  spend(log, LogIdentity{kUid, header->key_name, header->dongle_name, kKeyHeaderLen}, 700);
  {
    // The inner block closes the key file before the drive is written again.
    KeyFile key = KeyFile::open(a / ".USBKEY01.dat", store());
    ASSERT_TRUE(create_vdir_vault(key, log, "Backup only", {{a.string(), "A", true}}));
  }
  const auto log_before = test::slurp(log);
  const std::vector<std::uint8_t> region_before(log_before.begin() + LogHeader::SIZE, log_before.end());

  // The handle carries no catalogue, so this write may renew the key file while it leaves the
  // vaults on the drive as they are.
  ASSERT_TRUE(provision_backup_to_usb(*state_, handle, a.string()));
  const auto after = test::slurp(log);
  auto kept = read_otpl_header_at(log);
  ASSERT_TRUE(kept);
  // The larger count wins. Setting it back to the usable length would forget the 700 bytes this
  // drive has counted since.
  EXPECT_EQ(kept->used, usable_pad_len(8192) + 700) << "never below the drive's own count";
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + LogHeader::SIZE, after.end()), region_before);

  // The copied catalogue would lose "Backup only": refused, nothing changes.
  const std::string with_copy = read(true);
  // Both files are recorded before the attempt, because the refusal has to come before the first
  // write to either one.
  const auto key_before = test::slurp(a / ".USBKEY01.dat");
  auto refused = provision_backup_to_usb(*state_, with_copy, a.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCatalogueLossText);
  EXPECT_EQ(test::slurp(a / ".USBKEY01.dat"), key_before);
  EXPECT_EQ(test::slurp(log), after);
}

TEST_F(Backup, RefusedTargets) {
  const std::string handle = read(true);
  const fs::path foreign = folder("foreign");
  // A valid key file with the usual name but another uid: the name alone gives no right to
  // overwrite it.
  test::write_plain_key_file(foreign / ".USBKEY01.dat", test::uid_of(0x77));
  const auto foreign_key = test::slurp(foreign / ".USBKEY01.dat");
  const fs::path damaged = folder("damaged");
  // 200 bytes without a valid header. No pad can be recognised in them, unlike in the foreign file
  // above.
  test::spit(damaged / ".USBKEY01.dat", test::known_bytes(200));

  auto r = provision_backup_to_usb(*state_, handle, foreign.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kForeignKeyText);
  // No log and no temporary file was left beside the foreign key.
  EXPECT_EQ(names_in(foreign), std::vector<std::string>{".USBKEY01.dat"});
  EXPECT_EQ(test::slurp(foreign / ".USBKEY01.dat"), foreign_key);

  // The source drive itself, and another folder that carries the source's
  // very key file (same key uid and drive name) under another name.
  const auto master_key = test::slurp(master_ / ".USBKEY01.dat");
  const fs::path clone = folder("clone");
  // The file name differs, so the match with the source has to come from the header's uid and
  // drive name, not from the path.
  test::spit(clone / "KEY.DAT", master_key);
  for (const fs::path& mount : {master_, clone}) {
    r = provision_backup_to_usb(*state_, handle, mount.string());
    ASSERT_FALSE(r) << mount;
    EXPECT_EQ(r.error(), kSourceDriveText);
  }
  EXPECT_EQ(test::slurp(master_ / ".USBKEY01.dat"), master_key);
  EXPECT_EQ(names_in(clone), std::vector<std::string>{"KEY.DAT"});

  r = provision_backup_to_usb(*state_, handle, (volumes_dir_ / "absent").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Target drive not found: " + (volumes_dir_ / "absent").string());

  EXPECT_TRUE(provision_backup_to_usb(*state_, handle, damaged.string())) << "a damaged key file is overwritten";
  EXPECT_TRUE(is_key_file(damaged / ".USBKEY01.dat"));
}

TEST_F(Backup, SourcesThatAreRefused) {
  // One key file per folder: its header, the number of pad bytes really written after it, and the
  // start of the expected message.
  struct Case {
    std::string name;
    KeyHeader header;
    std::size_t pad_bytes;
    std::string error;
  };
  // The uid defaults to the signed-in one, so a case is refused for its role or size unless it
  // names another uid.
  auto header = [](std::uint8_t role, std::uint64_t key_len, KeyUid uid = kUid) {
    KeyHeader h = test::test_header(key_len, role);
    h.key_uid = uid;
    return h;
  };
  // The limit is 64 MiB, 67108864 bytes. "huge" claims one byte more and has no pad at all, yet
  // the size message comes, so the header is judged before the pad is read. "short" passes that
  // test with 64 and fails in the read, as 10 bytes are there.
  const std::vector<Case> cases = {
      {"slave", header(kRoleSlave, 64), 64,
       "This dongle is not a MASTER and cannot be cloned. Insert your primary dongle."},
      {"other", header(kRoleMaster, 64, test::uid_of(0x55)), 64,
       "The plugged-in dongle does not match the dongle you are signed in with."},
      {"empty", header(kRoleMaster, 0), 0, "Pad size 0 bytes is out of bounds (max 67108864)"},
      {"huge", header(kRoleMaster, 67108865), 0, "Pad size 67108865 bytes is out of bounds (max 67108864)"},
      {"short", header(kRoleMaster, 64), 10, "Read pad bytes: "},
  };
  for (const auto& c : cases) {
    const fs::path mount = folder(c.name);
    test::spit(mount / "key.dat", test::logical_bytes(c.header, test::known_bytes(c.pad_bytes)));
    auto r = read_master_pad_to_ram(*state_, store(), mount.string(), true);
    ASSERT_FALSE(r) << c.name;
    // Compared by its start, because the read failure goes on with a reason that is not fixed
    // here.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
  }
  auto none = read_master_pad_to_ram(*state_, store(), folder("blank").string(), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No Orvune key file found at the root of this drive. Plug in your master dongle.");
  // None of the refused reads may leave a pad behind in memory.
  EXPECT_EQ(state_->pad_handles.read([](const PadHandles& m) { return m.size(); }).value(), 0u);

  // A pad of exactly 64 MiB is held.
  const fs::path big = folder("big");
  test::spit(big / ".USBKEY01.dat", build_key_header(header(kRoleMaster, 67108864)));
  // Extends the file with zeros to its full 67108992 bytes, so the test need not build a 64 MiB
  // buffer itself.
  fs::resize_file(big / ".USBKEY01.dat", 128 + 67108864);
  auto held = read_master_pad_to_ram(*state_, store(), big.string(), false);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(clear_pad_handle(*state_, held->handle), true);
}

TEST_F(Backup, ALocalPadSourceIsHeldDecrypted) {
  const test::LocalPadLenScope real_length(kDemoPadLen);  // this test checks the real length
  const KeyUid uid = make_local_pad();
  // The master goes away so that the scan leaves the local pad as the single entry in the list.
  volumes_->remove(master_);
  ASSERT_TRUE(rescan_and_emit(app_, false, true));
  ASSERT_EQ(list().size(), 1u);
  // The local pad's root folder stands in for the drive's mount point; the read takes it like any
  // other master.
  auto r = read_master_pad_to_ram(*state_, store(), root().string(), false);
  ASSERT_TRUE(r) << r.error();
  const fs::path a = folder("a");
  auto written = provision_backup_to_usb(*state_, r->handle, a.string());
  ASSERT_TRUE(written) << written.error();
  const auto bytes = test::slurp(a / ".USBKEY01.dat");
  // The local file has 320 bytes more for its chunk tags. The backup has just header and pad,
  // 20971648 bytes.
  ASSERT_EQ(bytes.size(), 128u + 20971520u);
  EXPECT_TRUE(std::equal(bytes.begin() + 128, bytes.end(), pad_of(local_files().key_path).begin()));
  auto parsed = parse_key_header(std::span(bytes).first(128));
  ASSERT_TRUE(parsed);
  // The header has to say that the pad is plain. If the source's encrypted mark were copied, a
  // reader would try to decrypt plain bytes.
  EXPECT_FALSE(parsed->is_encrypted());
  EXPECT_EQ(parsed->key_uid, uid);
}

}  // namespace
}  // namespace qs
