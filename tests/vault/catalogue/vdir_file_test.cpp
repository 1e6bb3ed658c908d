/*
 * Checks how a catalogue is stored behind the header of a drive's pad log: which key authenticates
 * it, what loads, what is refused and what a failed save leaves behind. The tests work on a real
 * log file, mostly by saving through the fixture, then reading or altering the raw bytes and
 * loading again. The log is shared with pad reservations, so several tests also check that neither
 * side disturbs the other's bytes. Injected write faults cover the save's error paths and its
 * locking.
 */
#include "vault/catalogue/vdir_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/le_bytes.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"
#include "key_pad/pad_log.hpp"
#include "key_pad/pad_usage_memory.hpp"
#include "vault/vault_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using vault_test::kTestPadLen;
using vault_test::TestDrive;
using vault_test::WriteFaultScope;

// Builds a catalogue whose fields differ enough for a lost or swapped one to show: ids start at 1,
// names at "vault 0", and one flag alternates, so three vaults have false, true, false. The
// version stays at its default, and the two counts are set by hand because they are stored apart
// from the vectors.
VaultDirectory small_dir(std::size_t vaults) {
  VaultDirectory d;
  d.generation = 3;
  d.created_unix = 1000;
  d.updated_unix = 2000;
  d.reserved[0] = 0xAA;
  d.reserved[13] = 0x55;
  for (std::size_t i = 0; i < vaults; ++i) {
    d.vaults.push_back({i + 1, "vault " + std::to_string(i), 1, 5, 6, 1, false, i % 2 == 1, false});
    d.locations.push_back(
        {i + 1, 1, LocationKind::ExternalDrive, 0, true, "/media/x/" + std::to_string(i), "X", 7, 8, false});
  }
  d.vault_count = static_cast<std::uint16_t>(vaults);
  d.location_count = static_cast<std::uint16_t>(vaults);
  return d;
}

// The fixture is built anew for each test, and so is its drive. The pad usage memory lies outside
// it, which is why tests that start again without a log remove that file themselves.
class VdirFileTest : public testing::Test {
 protected:
  VdirKey key() {
    auto k = derive_vdir_key(test::key_at(drive.key_path));
    EXPECT_TRUE(k) << k.error().text;
    return std::move(*k);
  }
  // The temporary VdirKey lives until the end of the full expression, so the span into it stays
  // valid for the whole load.
  IoResult<VaultDirectory> load() { return load_vdir(drive.log_path, key().key.span()); }
  // A failed assertion here ends only this helper; the calling test goes on to its next line.
  void save(const VaultDirectory& d) {
    auto r = save_vdir(drive.log_path, key(), d);
    ASSERT_TRUE(r) << r.error().text;
  }
  // A log with a reservation's header (used 10) and the catalogue d.
  void make_log(const VaultDirectory& d) {
    ASSERT_TRUE(reserve_otp_range(drive.log_path, drive.identity(), 10, kTestPadLen));
    save(d);
  }

  TestDrive drive;
};

TEST_F(VdirFileTest, KeyIsDerivedFromTheLogicalTail) {
  const auto& kb = drive.key_bytes;
  // The derivation is redone here by hand from the last 32 bytes of the key file, so a change of
  // range or label in derive_vdir_key shows. Such a change would leave existing catalogues failing
  // their HMAC check.
  auto want = hkdf_sha256(std::span(kb).last(32), {}, labels::bytes(labels::kCatalogueKey), 32);
  ASSERT_TRUE(want);
  const VdirKey k = key();
  EXPECT_EQ(k.key, *want);
  EXPECT_EQ(k.log_identity.key_uid, drive.identity().key_uid);
  EXPECT_EQ(k.log_identity.key_name, drive.identity().key_name);
  EXPECT_EQ(k.log_identity.dongle_name, drive.identity().dongle_name);
  EXPECT_EQ(k.log_identity.key_start, 128u);

  // The same pad stored encrypted gives the same key: the tail is logical.
  test::FekStoreScope fek;
  const fs::path enc = drive.dir / "enc.dat";
  // subspan(128) drops the plain file's header, since the writer puts its own in front of the pad.
  // The pad is cut into 4096-byte chunks here, which must not affect the derived key.
  test::write_test_encrypted_pad(enc, test::test_header(kTestPadLen), std::span(kb).subspan(128), 4096);
  auto k2 = derive_vdir_key(test::key_at(enc));
  ASSERT_TRUE(k2) << k2.error().text;
  EXPECT_EQ(k2->key, *want);

  // Another pad, another key; a missing key file passes the reader's error on.
  TestDrive other(99);
  EXPECT_FALSE(derive_vdir_key(test::key_at(other.key_path))->key == *want);
  auto missing = derive_vdir_key(test::key_at(drive.dir / "none.dat"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST_F(VdirFileTest, NoCatalogueLoadsEmpty) {
  for (std::size_t len : {std::size_t{0}, std::size_t{50}, std::size_t{96}}) {
    SCOPED_TRACE(len);
    auto d = load();  // absent the first time round
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->version, 1);
    EXPECT_EQ(d->generation, 0u);
    EXPECT_TRUE(d->vaults.empty() && d->locations.empty());
    EXPECT_EQ(d->reserved, (std::array<std::uint8_t, kVdirReservedLen>{}));
    EXPECT_GT(d->created_unix, 1'600'000'000u);
    spit(drive.log_path, std::vector<std::uint8_t>(len, 0));
  }
}

TEST_F(VdirFileTest, RegionShorterThanTheTag) {
  make_log(small_dir(1));
  auto b = slurp(drive.log_path);
  // At 127 bytes the log header is still whole, but what follows it is too short to hold a tag.
  // The load must report the size before it tries to compare an HMAC.
  b.resize(127);
  spit(drive.log_path, b);
  auto d = load();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "vdir region too small");
}

// An empty catalogue saved over one that could not be read would lose every
// vault: only a log that does not exist loads as empty.
TEST_F(VdirFileTest, ReadFailuresOtherThanNotFoundAreReturned) {
  fs::create_directory(drive.log_path);
  auto d = load();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, kNotRegularFile);

  // key_path is a regular file, so opening something beneath it fails with ENOTDIR instead of
  // ENOENT. A load that took every failed open for an absent log would return an empty catalogue
  // here.
  const fs::path under_file = drive.key_path / "log.otpl";  // a path through a file
  d = load_vdir(under_file, key().key.span());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, errno_text(ENOTDIR));
}

TEST_F(VdirFileTest, RoundTripKeepsTheLogHeaderAndReservedBytes) {
  ASSERT_TRUE(reserve_otp_range(drive.log_path, drive.identity(), 10, kTestPadLen));
  const auto header_before = slurp(drive.log_path);
  const VaultDirectory d = small_dir(3);
  save(d);
  auto back = load();
  ASSERT_TRUE(back) << back.error().text;
  VaultDirectory want = d;
  // A save writes version 2 whatever the structure says, so only this field may differ after the
  // round trip.
  want.version = kVdirVersion2;
  EXPECT_EQ(*back, want);

  const auto bytes = slurp(drive.log_path);
  // header_before is the whole log as the reservation left it, so this compares everything that
  // stood there before the catalogue was added.
  EXPECT_TRUE(std::equal(header_before.begin(), header_before.end(), bytes.begin()));
  EXPECT_EQ(bytes.size(), kVdirOffset + serialize_vdir(d)->size() + kVdirTagLen);
}

TEST_F(VdirFileTest, EveryFlippedBodyOrTagByteIsAMismatch) {
  make_log(small_dir(2));
  const auto good = slurp(drive.log_path);
  for (std::size_t at = kVdirOffset; at < good.size(); ++at) {
    // Each round starts from the good bytes, so exactly one bit is wrong at a time. The flips also
    // hit the magic, the version and the counts, yet the error stays the HMAC one: the tag is
    // checked before the body is parsed.
    auto b = good;
    b[at] ^= 0x01;
    spit(drive.log_path, b);
    auto d = load();
    ASSERT_FALSE(d) << at;
    EXPECT_EQ(d.error().text, "vdir HMAC mismatch") << at;
  }
  // Under another key file's key the same log does not authenticate either.
  spit(drive.log_path, good);
  TestDrive other(99);
  auto d = load_vdir(drive.log_path, derive_vdir_key(test::key_at(other.key_path))->key.span());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "vdir HMAC mismatch");
}

TEST_F(VdirFileTest, ABadKindFailsEvenUnderTheRightTag) {
  VaultDirectory d = small_dir(1);
  // The save writes the unknown kind as it is and computes the tag over it. The HMAC therefore
  // matches, and it is the parser that has to reject the value.
  d.locations[0].kind = static_cast<LocationKind>(5);
  save(d);
  auto back = load();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text, "bad location kind");
}

// The file is put together by hand because a save can no longer produce version 1.
TEST_F(VdirFileTest, Version1LoadsAndSavesAsVersion2) {
  // A version-1 body: one vault entry without the two flags, one location.
  std::vector<std::uint8_t> body;
  // The type of the argument decides the width of the field: std::uint16_t{1} appends 01 00,
  // std::uint32_t{1} appends 01 00 00 00. The braced types below are thus part of the format.
  auto put = [&](auto v) {
    std::array<std::uint8_t, sizeof(v)> b{};
    put_le(b, 0, v);
    body.insert(body.end(), b.begin(), b.end());
  };
  // A string is a 16-bit length followed by its bytes without a terminator: "v" becomes 01 00 76,
  // and an empty string just 00 00.
  auto text = [&](std::string_view t) {
    put(static_cast<std::uint16_t>(t.size()));
    body.insert(body.end(), t.begin(), t.end());
  };
  body = {'V', 'D', 'I', 'R', kVdirVersion1};
  put(std::uint32_t{9});    // generation
  put(std::uint16_t{1});    // vault_count
  put(std::uint16_t{1});    // location_count
  put(std::uint64_t{100});  // created_unix
  put(std::uint64_t{200});  // updated_unix
  // The header has 29 bytes so far (5 + 4 + 2 + 2 + 8 + 8). Zeros fill it up to kVdirHeaderLen,
  // where the first vault entry must begin; only then can a reserved byte be set by index.
  body.resize(kVdirHeaderLen, 0);
  body[kVdirReservedOffset + 2] = 0x42;
  put(std::uint64_t{4});  // vault_id
  text("v");
  put(std::uint32_t{1});    // entry_version
  put(std::uint64_t{300});  // created_unix
  put(std::uint64_t{400});  // updated_unix
  put(std::uint16_t{1});    // storage_count
  put(std::uint8_t{0});     // deleted
  put(std::uint64_t{4});    // vault_id
  put(std::uint16_t{1});    // target_id
  put(std::uint8_t{1});     // kind: ExternalDrive
  put(std::uint8_t{0});     // priority
  put(std::uint8_t{1});     // active
  text("/");
  text("");
  put(std::uint64_t{500});
  put(std::uint64_t{600});
  put(std::uint8_t{0});
  // The tag covers the body alone, not the log header in front of it. That lets a reservation
  // rewrite the header without knowing the catalogue key.
  const auto tag = vdir_hmac(key().key.span(), body);
  auto file = build_otpl_header(fresh_log_header(drive.identity()));
  std::vector<std::uint8_t> bytes(file.begin(), file.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.insert(bytes.end(), tag.begin(), tag.end());
  spit(drive.log_path, bytes);

  auto d = load();
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->version, kVdirVersion1);
  EXPECT_EQ(d->generation, 9u);
  ASSERT_EQ(d->vaults.size(), 1u);
  EXPECT_EQ(d->vaults[0].vault_id, 4u);
  EXPECT_EQ(d->vaults[0].name, "v");
  EXPECT_EQ(d->vaults[0].storage_count, 1u);
  // Flags that version 1 does not store load as false.
  EXPECT_FALSE(d->vaults[0].requires_pin || d->vaults[0].requires_totp || d->vaults[0].deleted);
  ASSERT_EQ(d->locations.size(), 1u);
  EXPECT_EQ(d->locations[0].locator, "/");
  EXPECT_EQ(d->locations[0].kind, LocationKind::ExternalDrive);

  save(*d);
  const auto saved = slurp(drive.log_path);
  // The version byte follows the four magic bytes, hence the 4. The loaded structure still said
  // version 1 when it was saved.
  EXPECT_EQ(saved[kVdirOffset + 4], kVdirVersion2);
  // The vault entry grows from 34 bytes to 36, while the header and the location keep their sizes.
  EXPECT_EQ(saved.size(), bytes.size() + 2);  // the two flag bytes of the vault entry
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version, kVdirVersion2);
  EXPECT_EQ(again->reserved[2], 0x42);
  EXPECT_EQ(again->vaults, d->vaults);
}

// The log is rewritten in place, so without the truncation the end of the six-vault catalogue
// would remain behind the new, shorter one. The exact size check would catch even one leftover
// byte.
TEST_F(VdirFileTest, ShrinkingSaveLeavesNoStaleTail) {
  make_log(small_dir(6));
  const auto big = slurp(drive.log_path).size();
  const VaultDirectory d = small_dir(1);
  save(d);
  const auto bytes = slurp(drive.log_path);
  ASSERT_LT(bytes.size(), big);
  EXPECT_EQ(bytes.size(), kVdirOffset + serialize_vdir(d)->size() + kVdirTagLen);
  ASSERT_TRUE(load());
  EXPECT_EQ(load()->vaults.size(), 1u);
}

// A catalogue saved into a log that does not exist yet gets the header a
// first reservation would write, so later reservations on the drive work.
TEST_F(VdirFileTest, SaveIntoAnAbsentOrEmptyLogWritesAFreshHeader) {
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file);
    fs::remove(drive.log_path);
    fs::remove(pad_usage_memory_path().value());  // as on a computer that never saw the drive
    if (empty_file) spit(drive.log_path, {});
    save(small_dir(2));
    auto header = read_otpl_header_at(drive.log_path);
    ASSERT_TRUE(header) << header.error().display();
    EXPECT_EQ(header->key_uid, drive.identity().key_uid);
    EXPECT_EQ(header->key_name, drive.identity().key_name);
    EXPECT_EQ(header->dongle_name, drive.identity().dongle_name);
    EXPECT_EQ(header->key_start, 128u);
    // Saving a catalogue uses up no pad, so the counter of a fresh header stays at 0 and the
    // reservation below starts there.
    EXPECT_EQ(header->used, 0u);

    const auto saved = slurp(drive.log_path);
    const auto catalogue = std::vector<std::uint8_t>(saved.begin() + kVdirOffset, saved.end());
    auto r = reserve_otp_range(drive.log_path, drive.identity(), 25, kTestPadLen);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->previous, 0u);
    EXPECT_EQ(r->header.used, 25u);
    const auto after = slurp(drive.log_path);
    // Compared byte for byte: reserving 25 bytes may change the header, but nothing from
    // kVdirOffset on.
    EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + kVdirOffset, after.end()), catalogue);
    ASSERT_TRUE(load());
    EXPECT_EQ(load()->vaults.size(), 2u);
  }
}

// Putting a fresh header in place of a damaged one would set the used count back to 0, so the save
// has to refuse. The two cases are a header cut short at 50 bytes and a full one with a single
// flipped bit that its checksum no longer matches.
TEST_F(VdirFileTest, ADamagedLogHeaderIsRefusedAndLeftAsItIs) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  auto bad_sum = build_otpl_header(fresh_log_header(drive.identity()));
  bad_sum[50] ^= 1;
  const Case cases[] = {
      {std::vector<std::uint8_t>(50, 0x11), "parse log header: Io(\"failed to fill whole buffer\")"},
      {std::vector<std::uint8_t>(bad_sum.begin(), bad_sum.end()), "parse log header: BadChecksum {"},
  };
  for (const auto& c : cases) {
    spit(drive.log_path, c.bytes);
    auto r = save_vdir(drive.log_path, key(), small_dir(1));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
    EXPECT_EQ(slurp(drive.log_path), c.bytes);
  }
}

// Whatever step fails, the log afterwards holds the old catalogue, whole.
TEST_F(VdirFileTest, FaultAtEachSaveStepLeavesTheOldCatalogue) {
  const WriteStep steps[] = {WriteStep::CatalogueBodyWrite, WriteStep::CatalogueTagWrite, WriteStep::CatalogueTruncate,
                             WriteStep::CatalogueFlush};
  // The sizes cover both directions, such as 6 -> 1, where the log shrinks, and 2 -> 9, where it
  // grows. With four steps this makes 24 rounds.
  for (std::size_t old_size : {2u, 6u}) {
    for (std::size_t new_size : {1u, 4u, 9u}) {
      for (WriteStep step : steps) {
        SCOPED_TRACE(testing::Message() << old_size << " -> " << new_size << " step " << int(step));
        fs::remove(drive.log_path);
        make_log(small_dir(old_size));
        const auto before = slurp(drive.log_path);
        {
          // The inner block ends the fault before the log is inspected, so the load and the next
          // round's setup write and read normally.
          WriteFaultScope faults({step});
          auto r = save_vdir(drive.log_path, key(), small_dir(new_size));
          ASSERT_FALSE(r);
          EXPECT_TRUE(r.error().text.ends_with(errno_text(EIO))) << r.error().text;
        }
        // slurp reads the raw file before any load, so it is the failed save itself that must have
        // put the old bytes and the old length back.
        EXPECT_EQ(slurp(drive.log_path), before);
        auto d = load();
        ASSERT_TRUE(d) << d.error().text;
        EXPECT_EQ(d->vaults.size(), old_size);
      }
    }
  }
}

TEST_F(VdirFileTest, FaultWhileSavingIntoAnAbsentLogLeavesNoCatalogue) {
  // With no log present the save also writes a header, so LogHeaderWrite joins the steps that can
  // fail. A later failure has to take that header away again.
  const WriteStep steps[] = {WriteStep::LogHeaderWrite, WriteStep::CatalogueBodyWrite, WriteStep::CatalogueTagWrite,
                             WriteStep::CatalogueTruncate, WriteStep::CatalogueFlush};
  for (WriteStep step : steps) {
    SCOPED_TRACE(int(step));
    fs::remove(drive.log_path);
    fs::remove(pad_usage_memory_path().value());  // as on a computer that never saw the drive
    {
      WriteFaultScope faults({step});
      ASSERT_FALSE(save_vdir(drive.log_path, key(), small_dir(2)));
    }
    // An empty log: no catalogue, and the next reservation starts afresh.
    EXPECT_TRUE(slurp(drive.log_path).empty());
    ASSERT_TRUE(load());
    EXPECT_TRUE(load()->vaults.empty());
    auto r = reserve_otp_range(drive.log_path, drive.identity(), 5, kTestPadLen);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->previous, 0u);
  }
}

// The writes and the flush happen under the lock that reservations take.
TEST_F(VdirFileTest, WritesAndFlushRunUnderTheLogLock) {
  make_log(small_dir(1));
  std::vector<std::pair<WriteStep, bool>> locked;
  {
    WriteFaultScope faults([&](WriteStep s) {
      // flock belongs to the open file description, so a second open of the same file conflicts
      // with the save's lock even within one process. LOCK_NB makes the probe fail at once with
      // EWOULDBLOCK; a blocking call would wait forever on the very save that is running this
      // hook.
      auto other = open_fd(drive.log_path, O_RDONLY);
      EXPECT_TRUE(other);
      const bool held = ::flock(other->get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      locked.emplace_back(s, held);
      // Zero lets the step go ahead, so the hook only watches.
      return 0;
    });
    save(small_dir(2));
  }
  // The sidecar first, then the log in place, then the sidecar removed.
  EXPECT_EQ(locked, (std::vector<std::pair<WriteStep, bool>>{{WriteStep::TmpCreate, true},
                                                             {WriteStep::TmpWrite, true},
                                                             {WriteStep::TmpFlush, true},
                                                             {WriteStep::TmpRename, true},
                                                             {WriteStep::CatalogueBodyWrite, true},
                                                             {WriteStep::CatalogueTagWrite, true},
                                                             {WriteStep::CatalogueTruncate, true},
                                                             {WriteStep::CatalogueFlush, true},
                                                             {WriteStep::CatalogueSidecarRemove, true}}));
  auto after = open_fd(drive.log_path, O_RDONLY);
  ASSERT_TRUE(after);
  EXPECT_EQ(::flock(after->get(), LOCK_EX | LOCK_NB), 0);  // released
}

}  // namespace
}  // namespace qs
