/*
 * Runs the local pad through its life in a temporary root, with a secret store the tests can
 * inspect and make fail. Enabling writes demo.json, the key file and the log and stores the pad's
 * key; ensure_demo_files checks or completes the files; deleting removes the files and the stored
 * key. The uid ties these together: it stands in demo.json and in the key file's header, and it
 * names both the log and the store entry. The tests therefore spoil one place at a time and watch
 * what happens to the others. The last ones cover calls from two threads and from a thread that
 * already holds the lock.
 */
#include "demo_mode/local_pad.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "base/le_bytes.hpp"
#include "crypto/sha256.hpp"
#include "demo_mode/demo_fixture.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_log.hpp"
#include "support/file_helpers.hpp"
#include "support/local_pad_len.hpp"

namespace qs {
namespace {

using test::name_set;

using test::mode_of;

namespace fs = std::filesystem;

// The tags are 16 bytes each: 128 + 20971520 + 20 * 16 = 20971968.
constexpr std::uint64_t kDemoFileLen = 20971968;  // 128 + 20 MiB + 20 chunk tags

Sha256Digest read_bytes_hash(const fs::path& p) { return sha256(test::read_bytes(p)); }

class LocalPadTest : public test::DemoRootTest {
 protected:
  // A first enable on the fresh root; the uid it drew.
  KeyUid enable_fresh() {
    // EXPECT is used because ASSERT cannot return from a function with a result. A failed enable
    // gives an empty string, which does not parse, so the caller gets an all-zero uid and the test
    // is already marked as failed.
    auto c = enable_demo_mode(test::pad_keys());
    EXPECT_TRUE(c) << c.error();
    auto uid = parse_key_uid_hex(c ? c->key_uid_hex : "");
    EXPECT_TRUE(uid);
    return uid.value_or(KeyUid{});
  }
  fs::path log_path(const KeyUid& uid) const { return root() / otpl_file_name(uid); }
  bool store_holds_key(const KeyUid& uid) { return store().load(pad_fek_value_name(uid)).has_value(); }

  // Rewrites the key file's header through `change`, with a correct checksum.
  void rewrite_key_header(const std::function<void(KeyHeader&)>& change) {
    // Just the header goes through parse, change and build; the pad bytes behind it keep their
    // place. A damaged header cannot be changed this way, as the parse has to succeed first.
    auto bytes = read_header_bytes();
    auto header = parse_key_header(bytes);
    ASSERT_TRUE(header);
    change(*header);
    write_header_bytes(build_key_header(*header));
  }
  std::array<std::uint8_t, kKeyHeaderLen> read_header_bytes() const {
    std::array<std::uint8_t, kKeyHeaderLen> b{};
    UniqueFd fd(::open(key_path().c_str(), O_RDONLY));
    EXPECT_EQ(::pread(fd.get(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    return b;
  }
  // Writes in place at offset 0 without truncating, so the encrypted pad after the header
  // survives. Nothing is recomputed here: a caller that flips a byte leaves the old checksum
  // standing.
  void write_header_bytes(std::span<const std::uint8_t> b) const {
    UniqueFd fd(::open(key_path().c_str(), O_WRONLY));
    ASSERT_EQ(::pwrite(fd.get(), b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  }
};

TEST_F(LocalPadTest, FirstEnableMakesThePadItsLogAndItsKey) {
  const test::LocalPadLenScope real_length(kDemoPadLen);  // this test checks the real length
  auto c = enable_demo_mode(test::pad_keys());
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->key_name, "DEMO0001");
  EXPECT_EQ(c->dongle_name, "DEMO0001");
  EXPECT_EQ(c->vault_id, 0u);
  // Sixteen uid bytes make 32 digits. The configuration holds them in lower case, while the log's
  // file name has them in upper case.
  ASSERT_EQ(c->key_uid_hex.size(), 32u);
  EXPECT_TRUE(std::all_of(c->key_uid_hex.begin(), c->key_uid_hex.end(),
                          [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));
  const KeyUid uid = *parse_key_uid_hex(c->key_uid_hex);
  EXPECT_EQ(load_demo_config(), *c);

  // The whole set is compared, so a temporary file left behind by the enable would fail here.
  EXPECT_EQ(name_set(root()), (std::set<std::string>{"demo.json", ".DEMO0001.dat", otpl_file_name(uid)}));
  EXPECT_EQ(fs::file_size(key_path()), kDemoFileLen);
  auto key = read_key_summary_at(key_path());
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(key->key_uid, uid);
  EXPECT_EQ(key->role, KeyRole::Master);
  EXPECT_EQ(key->key_len, kDemoPadLen);
  EXPECT_TRUE(store_holds_key(uid));

  // A new log is a bare header with no catalogue after it.
  EXPECT_EQ(fs::file_size(log_path(uid)), LogHeader::SIZE);
  auto log = read_otpl_header_at(log_path(uid));
  ASSERT_TRUE(log) << log.error().debug();
  EXPECT_EQ(log->used, 0u);
  // The pad starts right behind the 128-byte key header.
  EXPECT_EQ(log->key_start, 128u);
  EXPECT_EQ(log->key_uid, uid);
  EXPECT_EQ(std::string(log->key_name.begin(), log->key_name.end()), "DEMO0001");

  EXPECT_EQ(mode_of(root()), 0700u);
  for (const fs::path& p : {config_path(), key_path(), log_path(uid)}) EXPECT_EQ(mode_of(p), 0600u) << p;
}

TEST_F(LocalPadTest, SecondEnableRewritesOnlyTheConfiguration) {
  const KeyUid uid = enable_fresh();
  // The pad file is compared by digest, which keeps a failure message short.
  const auto key_before = read_bytes_hash(key_path());
  const auto log_before = test::read_bytes(log_path(uid));
  // Written by hand in another layout, with a vault id the pad keeps.
  test::write_text(config_path(), R"({"vault_id":7,"key_uid_hex":")" + key_uid_to_hex(uid) + R"(","enabled":false})");

  // The file now says disabled and vault 7. The enable has to take over the uid and the vault id,
  // and turn the flag on.
  auto again = enable_demo_mode(test::pad_keys());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->key_uid_hex, key_uid_to_hex(uid));
  EXPECT_EQ(again->vault_id, 7u);
  EXPECT_TRUE(again->enabled);
  EXPECT_EQ(read_bytes_hash(key_path()), key_before);
  EXPECT_EQ(test::read_bytes(log_path(uid)), log_before);
  // The hand-written layout is gone: the file is the returned configuration, indented by two.
  EXPECT_EQ(test::read_text(config_path()), to_json(*again).dump(2));
  // A second entry would mean that a new pad key was drawn for an existing pad.
  EXPECT_EQ(store().store_count(), 1u);
}

TEST_F(LocalPadTest, DamagedOrForeignKeyFileBlocksTheEnable) {
  const test::LocalPadLenScope real_length(kDemoPadLen);  // this test checks the real length
  const KeyUid uid = enable_fresh();
  // Written back after each case, so that every case starts from an intact header and shows one
  // fault alone.
  const auto original = read_header_bytes();
  const std::string config_before = test::read_text(config_path());
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string error;
  };
  // The first two cases edit raw bytes and leave the checksum stale. The last three rebuild the
  // header with a matching checksum, so it is the role, uid or length itself that gets refused.
  // The length is judged by the header's field: the file keeps its full size, yet the message says
  // 1048576.
  const Case cases[] = {
      {"one byte of the key name",
       [&] {
         auto b = original;
         b[24] ^= 0x01;
         write_header_bytes(b);
       },
       "DEMO_KEYFILE_DAMAGED_OR_MISSING: demo .dat header checksum mismatch"},
      {"magic",
       [&] {
         auto b = original;
         // The checksum is not renewed either, but the message names the magic, so the magic is
         // judged first.
         b[0] = 'X';
         write_header_bytes(b);
       },
       "DEMO_KEYFILE_DAMAGED_OR_MISSING: demo .dat header parse failed: BadMagic(\"OTPK\")"},
      {"SLAVE", [&] { rewrite_key_header([](KeyHeader& h) { h.role = kRoleSlave; }); }, "demo .dat role is not MASTER"},
      {"other uid", [&] { rewrite_key_header([](KeyHeader& h) { h.key_uid[0] ^= 0xff; }); },
       "demo .dat key_uid does not match persisted demo config"},
      {"other length", [&] { rewrite_key_header([](KeyHeader& h) { h.key_len = 1048576; }); },
       "demo .dat payload size mismatch: expected 20971520 got 1048576"},
  };
  for (const auto& c : cases) {
    c.damage();
    auto r = enable_demo_mode(test::pad_keys());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(test::read_text(config_path()), config_before) << c.what;  // saved only when all is in order
    write_header_bytes(original);
  }
  // With the header restored the same pad enables again, so the five refusals did no lasting harm
  // to it.
  EXPECT_TRUE(enable_demo_mode(test::pad_keys()));
  // Names are trimmed and put in upper case before they are checked: " demo0001 " counts as
  // DEMO0001.
  EXPECT_TRUE(ensure_demo_files(test::pad_keys(), uid, " demo0001 ", "DEMO0001"));
}

TEST_F(LocalPadTest, EnsureChecksNamesAndRefusesLinks) {
  const KeyUid uid = enable_fresh();
  // DEMO-001 has the right length but a hyphen; LOCAL below has allowed characters but is three
  // short. The first is passed as the key name, the second as the dongle name, so both arguments
  // are covered.
  EXPECT_EQ(ensure_demo_files(test::pad_keys(), uid, "DEMO-001", "DEMO0001").error(),
            "expected 8 chars [A-Z0-9], got 'DEMO-001'");
  EXPECT_EQ(ensure_demo_files(test::pad_keys(), uid, "DEMO0001", "LOCAL").error(),
            "expected 8 chars [A-Z0-9], got 'LOCAL'");

  // The log's own header is parsed, its uid is not compared.
  const fs::path log = log_path(uid);
  const auto log_bytes = test::read_bytes(log);
  // Starting from a valid log, the uid is changed and the checksum rebuilt, which leaves a
  // well-formed log of some other pad.
  LogHeader foreign = *parse_otpl_header(log_bytes);
  foreign.key_uid[0] ^= 0xff;
  auto foreign_bytes = build_otpl_header(foreign);
  test::write_bytes(log, {foreign_bytes.begin(), foreign_bytes.end()});
  EXPECT_TRUE(ensure_demo_files(test::pad_keys(), uid, "DEMO0001", "DEMO0001"));
  // Flipped after the build, so the checksum no longer fits the bytes.
  foreign_bytes[50] ^= 0x01;
  test::write_bytes(log, {foreign_bytes.begin(), foreign_bytes.end()});
  // The parser supplies the expected text, so the test need not spell out the two checksums in it.
  const auto damaged = parse_otpl_header(foreign_bytes);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(ensure_demo_files(test::pad_keys(), uid, "DEMO0001", "DEMO0001").error(),
            "parse demo otpl header: " + damaged.error().debug());
  EXPECT_TRUE(damaged.error().debug().starts_with("BadChecksum {"));
  // Fifty bytes are less than a header, so the read runs out before the parser can judge anything.
  test::write_bytes(log, std::vector<std::uint8_t>(log_bytes.begin(), log_bytes.begin() + 50));
  EXPECT_EQ(ensure_demo_files(test::pad_keys(), uid, "DEMO0001", "DEMO0001").error(),
            "parse demo otpl header: Io(\"failed to fill whole buffer\")");

  // Neither the log nor the key file is followed through a link.
  fs::remove(log);
  // The link's target is a good log, so the refusal can come only from the link itself.
  test::write_bytes(root() / "real.otpl", log_bytes);
  fs::create_symlink(root() / "real.otpl", log);
  EXPECT_EQ(ensure_demo_files(test::pad_keys(), uid, "DEMO0001", "DEMO0001").error(),
            "open demo otpl '" + log.string() + "': Too many levels of symbolic links");
  // The log is put back as a plain file first, leaving the link at the key file as the one thing
  // wrong.
  fs::remove(log);
  test::write_bytes(log, log_bytes);
  fs::rename(key_path(), root() / "real.dat");
  fs::create_symlink(root() / "real.dat", key_path());
  EXPECT_EQ(ensure_demo_files(test::pad_keys(), uid, "DEMO0001", "DEMO0001").error(),
            "open demo dat '" + key_path().string() + "': Too many levels of symbolic links");
}

TEST_F(LocalPadTest, LeftoverTemporaryLogIsClearedAndTheLogMade) {
  const KeyUid uid = enable_fresh();
  // The key file and demo.json stay, so this is a pad that lacks just its log.
  fs::remove(log_path(uid));
  // The temporary name is fixed by the uid, so a stopped attempt leaves its file exactly where the
  // next one wants to write.
  const fs::path temp = root() / (".tmp." + key_uid_to_hex_upper(uid) + ".otpl");
  // This text is no log header. A leftover that was simply renamed into place would fail the
  // header read below.
  test::write_text(temp, "a log creation that stopped half-way");
  auto files = ensure_demo_files(test::pad_keys(), uid, "DEMO0001", "DEMO0001");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->log_path, log_path(uid));
  EXPECT_EQ(files->key_path, key_path());
  EXPECT_FALSE(fs::exists(temp));
  auto log = read_otpl_header_at(log_path(uid));
  ASSERT_TRUE(log) << log.error().debug();
  EXPECT_EQ(log->used, 0u);
  EXPECT_EQ(mode_of(log_path(uid)), 0600u);
}

TEST_F(LocalPadTest, DeleteErasesTheKeyAndAllThreeFiles) {
  const KeyUid uid = enable_fresh();
  testing::internal::CaptureStderr();
  auto r = delete_demo_files(test::pad_keys());
  // The capture ends before the first ASSERT, which may leave the test and would otherwise keep
  // stderr redirected.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(err.find("[delete_demo_files] crypto-erased pad FEK for uid " + key_uid_to_hex(uid) + "\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::is_empty(root()));
  EXPECT_FALSE(store_holds_key(uid));

  // The next enable starts again with a new uid.
  const KeyUid next = enable_fresh();
  // A repeated uid would tie the new pad to the old pad's log name and store entry.
  EXPECT_NE(next, uid);
}

TEST_F(LocalPadTest, FailedKeyEraseRemovesTheFilesAndDisablesTheConfiguration) {
  const KeyUid uid = enable_fresh();
  const std::string uid_hex = key_uid_to_hex(uid);
  // Set after the enable and limited to one removal, so the first delete fails in the store and
  // the retry below succeeds.
  store().fail_next(SecretStoreErrorKind::Unavailable, 1, SecretStoreOp::Remove);
  testing::internal::CaptureStderr();
  auto r = delete_demo_files(test::pad_keys());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  // The start and the end of the message are fixed here; the store's own reason in between is left
  // open.
  EXPECT_TRUE(
      r.error().starts_with("SECURE_DELETE_FEK_ERASE_FAILED: secret store delete failed 'PadFekV1_" + uid_hex + "': "))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(" (uid=" + uid_hex + ")")) << r.error();
  EXPECT_NE(err.find("[delete_demo_files] ERROR: delete_pad_fek failed for uid " + uid_hex + ": "), std::string::npos);
  EXPECT_NE(err.find("[delete_demo_files] leaving demo.json in place so the next attempt can re-read the uid and "
                     "retry the FEK erase\n"),
            std::string::npos)
      << err;

  // The pad and its log go even though the key could not be erased. demo.json has to stay, because
  // without it the uid needed to find the store entry would be lost.
  EXPECT_EQ(name_set(root()), std::set<std::string>{"demo.json"});
  auto kept = load_demo_config();
  ASSERT_TRUE(kept);
  // The configuration is switched off, as its pad no longer exists, but it keeps the uid.
  EXPECT_FALSE(kept->enabled);
  EXPECT_EQ(kept->key_uid_hex, uid_hex);
  EXPECT_TRUE(store_holds_key(uid));

  // The next attempt erases the key and removes demo.json.
  ASSERT_TRUE(delete_demo_files(test::pad_keys()));
  EXPECT_FALSE(store_holds_key(uid));
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(LocalPadTest, DeleteTakesTheUidFromTheKeyFileWhenTheConfigurationHasNone) {
  // Covers an empty, a blank and an unparsable uid. Each round needs the root that the round
  // before emptied, otherwise enable_fresh() would meet an old pad.
  for (std::string_view persisted : {"", "  ", "not a uid"}) {
    const KeyUid uid = enable_fresh();
    DemoConfig c = *load_demo_config();
    c.key_uid_hex = std::string(persisted);
    ASSERT_TRUE(save_demo_config(c));
    testing::internal::CaptureStderr();
    auto r = delete_demo_files(test::pad_keys());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    // With no usable uid in demo.json, the one in the key file's header leads to the store entry.
    EXPECT_NE(err.find("using uid " + key_uid_to_hex(uid)), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(root())) << persisted;
    EXPECT_FALSE(store_holds_key(uid)) << persisted;
  }
}

TEST_F(LocalPadTest, DeleteWithoutAnyUidRemovesOnlyTheConfiguration) {
  // Neither source gives a uid here: the configuration holds nonsense and the key file has no
  // header to parse.
  fs::create_directories(root());
  test::write_text(config_path(), R"({"key_uid_hex": "nonsense"})");
  test::write_text(key_path(), "not a key file");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(delete_demo_files(test::pad_keys()));
  const std::string err = testing::internal::GetCapturedStderr();
  // Equality, not a search: this warning is all that is printed, and the call still succeeds.
  EXPECT_EQ(
      err, "[delete_demo_files] warn: persisted key_uid_hex 'nonsense' is invalid; FEK crypto-erase will be skipped\n");
  // A file in the key file's place that cannot be read as one is left alone.
  EXPECT_EQ(name_set(root()), std::set<std::string>{".DEMO0001.dat"});
  // Nothing there at all: nothing to do, and success.
  fs::remove_all(root());
  EXPECT_TRUE(delete_demo_files(test::pad_keys()));
}

TEST(DemoKeySource, RecordFromTheConfigurationAlone) {
  const test::LocalPadLenScope real_length(kDemoPadLen);  // this test checks the real length
  test::TempDir tmp;
  // Two levels that do not exist, so a record that touched the disk would fail or leave a folder
  // behind.
  const fs::path root = tmp / "never" / "made";
  test::ScopedEnv env("QUILLSTAVE_DEMO_ROOT", root.string());
  DemoConfig c;
  // The 0X prefix and upper-case digits are accepted; the prefix does not reach the log's name.
  c.key_uid_hex = "0X00112233445566778899AABBCCDDEEFF";
  c.key_name = "demo0001";
  c.dongle_name = " LOCALPAD ";
  auto r = demo_key_source(c);
  ASSERT_TRUE(r) << r.error();
  const KeyUid uid = *parse_key_uid_hex(c.key_uid_hex);
  EXPECT_EQ(r->mount_point, root);
  EXPECT_EQ(r->key_path, root / ".DEMO0001.dat");
  EXPECT_EQ(r->log_path, root / ".00112233445566778899AABBCCDDEEFF.otpl");
  // Reported as present although no file exists, since nothing is looked up. The lengths below are
  // likewise the constant and not a file size.
  EXPECT_TRUE(r->log_present);
  EXPECT_EQ(r->key_uid, uid);
  EXPECT_TRUE(r->role.is_master());
  EXPECT_EQ(r->role.byte, kRoleMaster);
  EXPECT_EQ(r->pad_bytes, kDemoPadLen);
  EXPECT_EQ(r->key_len, kDemoPadLen);
  EXPECT_EQ(std::string(r->key_name.begin(), r->key_name.end()), "DEMO0001");
  EXPECT_EQ(std::string(r->dongle_name.begin(), r->dongle_name.end()), "LOCALPAD");
  EXPECT_EQ(r->drive_label, "Demo");
  EXPECT_EQ(r->drive_capacity, std::nullopt);
  EXPECT_EQ(r->drive_filesystem, std::nullopt);
  EXPECT_FALSE(fs::exists(tmp / "never"));

  c.dongle_name = "LOCAL-PD";
  EXPECT_EQ(demo_key_source(c).error(), "expected 8 chars [A-Z0-9], got 'LOCAL-PD'");
  // The dongle name is still the bad one from above, yet the uid is what gets reported: the uid is
  // parsed before the names.
  c.key_uid_hex = "";
  EXPECT_EQ(demo_key_source(c).error(), "invalid key_uid_hex length (expected 32 hex chars): ''");
}

TEST_F(LocalPadTest, ConcurrentEnablesAgreeOnOnePad) {
  // Each thread writes its own result, and both are joined before either is read, so the results
  // need no lock.
  std::expected<DemoConfig, std::string> a, b;
  std::thread ta([&] { a = enable_demo_mode(test::pad_keys()); });
  std::thread tb([&] { b = enable_demo_mode(test::pad_keys()); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Whichever thread comes second has to find the first one's pad. Two independent pads would
  // differ in their uid.
  EXPECT_EQ(*a, *b);
  const KeyUid uid = *parse_key_uid_hex(a->key_uid_hex);
  EXPECT_EQ(name_set(root()), (std::set<std::string>{"demo.json", ".DEMO0001.dat", otpl_file_name(uid)}));
  EXPECT_EQ(load_demo_config(), *a);
  EXPECT_EQ(store().store_count(), 1u);
  // The configuration, the key file and the single store entry must stem from the same run, not a
  // mix of both.
  EXPECT_EQ(read_key_summary_at(key_path())->key_uid, uid);
}

TEST_F(LocalPadTest, HolderOfTheLockMayCallEveryOperation) {
  LocalPadLock held;
  auto c = enable_demo_mode(test::pad_keys());  // takes the lock again on this thread
  ASSERT_TRUE(c) << c.error();
  // Starts as true, so only a real refusal on the other thread can turn it false.
  bool other_thread_got_it = true;
  // The try has to come from another thread, because this one already holds the mutex and may lock
  // it again.
  std::thread([&] {
    other_thread_got_it = local_pad_mutex().try_lock();
    // The mutex must be released by the thread that took it.
    if (other_thread_got_it) local_pad_mutex().unlock();
  }).join();
  EXPECT_FALSE(other_thread_got_it);
  EXPECT_TRUE(delete_demo_files(test::pad_keys()));
}

}  // namespace
}  // namespace qs
