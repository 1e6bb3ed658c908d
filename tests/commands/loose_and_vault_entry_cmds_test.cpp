// The loose-file and vault-entry commands called in this process, where the
// runner is too coarse: which keys seal and open a file, which pad ranges a
// pad-stream writer may use, which parent folder a vault entry may get, what
// decryption may do to the output path, and where a recovered name comes from.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/decrypt_cmds.hpp"
#include "commands/encrypt_cmds.hpp"
#include "encrypt_fixture.hpp"
#include "formats/name_token.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "formats/output_file.hpp"
#include "formats/pad_stream_file.hpp"
#include "key_pad/pad_range.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_ops/object_id_text.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::folder_names;
using test::known_bytes;
using test::slurp;
using test::spit;

// Holds one key drive and its state, with an input and an output folder in a temporary directory.
// Tests encrypt from in_ to out_ and decrypt to the folder that back() makes, so a listing of
// either target shows just what the commands left there.
class LooseCommandTest : public ::testing::Test {
 protected:
  LooseCommandTest() {
    test::set_dongles(state_, {drive_.record});
    fs::create_directories(in_);
    fs::create_directories(out_);
  }

  // With the default seed the content is known_bytes(size, 5), which is what the tests compare
  // decrypted files with. A second call with the same name writes the file anew.
  fs::path input(const std::string& name, std::size_t size, std::uint32_t seed = 5) {
    const fs::path p = in_ / name;
    spit(p, known_bytes(size, seed));
    return p;
  }

  // Encrypts into out_ (reserving the file's size for the pad-stream modes).
  std::expected<EncryptResult, std::string> encrypt(const fs::path& file, const std::string& mode,
                                                    std::optional<std::uint64_t> start = std::nullopt) {
    EncryptRequest req;
    req.file_path = file.string();
    req.out_path = out_.string();
    req.filename_mode = mode;
    // The two OCV3 modes go without a pad range. The other modes get one exactly as long as the
    // file: a 100-byte file starting at 1000 gets [1000, 1100).
    if (mode != "ocv3" && mode != "ocv3_plain_name") {
      const auto size = static_cast<std::uint64_t>(fs::file_size(file));
      // A start passed by the caller skips the reservation, which lets a test present a range the
      // log never handed out. Without one, each call reserves a new range and so moves the log on.
      req.start_offset = start ? *start : test::reserve(state_, drive_, size);
      req.end_offset = *req.start_offset + size;
    }
    return encrypt_with_reservation(state_, test::pad_keys(), req);
  }

  // A failure is recorded but does not stop the caller, which then gets an empty path.
  fs::path encrypted(const std::string& name, std::size_t size, const std::string& mode) {
    auto r = encrypt(input(name, size), mode);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? fs::path(*r->output_path) : fs::path();
  }

  // A new folder for plaintext (an outPath that is not a folder names its parent).
  fs::path back() {
    fs::create_directories(dir_ / "back");
    return dir_ / "back";
  }

  // Without an output path the command picks the place itself, beside the encrypted file. A folder
  // as output leaves the choice of the file name to the command.
  std::expected<DecryptResult, std::string> decrypt(const fs::path& file, std::optional<fs::path> out) {
    return decrypt_encrypted_file(state_, test::pad_keys(), file.string(),
                                  out ? std::optional<std::string>(out->string()) : std::nullopt);
  }

  test::TempDir dir_;
  test::TestKeyDrive drive_ = test::make_key_drive(dir_.path(), "drive", 0x10, 21);
  std::unique_ptr<AppState> state_owner_ = new_app_state();
  // Bound to the object that state_owner_ holds, so it must stay declared after it. In the same
  // way drive_ needs dir_ to exist first.
  AppState& state_ = *state_owner_;
  fs::path in_ = dir_ / "in";
  fs::path out_ = dir_ / "out";
};

TEST(ReservedRange, MustLieInTheUsablePadAndBeHandedOutByTheKeysOwnLog) {
  const KeyUid uid = test::test_uid(1);
  LogHeader log;
  log.key_uid = uid;
  log.used = 5000;
  // The reserved tail takes 4096 of the 10000 bytes, which leaves offsets 0 to 5903 usable.
  const std::uint64_t key_len = 10000;  // usable: 5904
  struct Case {
    PadRange range;
    KeyUid log_uid;
    std::uint64_t used;
    std::string error;
  };
  // Ends are exclusive, so a range may end exactly at the used mark (5000) or at the usable length
  // (5904), and one byte more is refused. The 5905 case has used at 9000, so the log alone would
  // allow it and the pad limit must be what refuses it. The last case has a range that fits, so
  // the uid is the sole reason.
  const Case cases[] = {
      {{0, 5000}, uid, 5000, ""},
      {{4000, 5000}, uid, 5000, ""},
      {{4000, 5001}, uid, 5000, "reservation range not handed out by the pad-usage log: end_offset=5001 > used=5000"},
      {{5000, 5904}, uid, 5904, ""},
      {{5000, 5905}, uid, 9000, "reservation range beyond the usable pad: end_offset=5905 > usable_pad_len=5904"},
      {{0, 10},
       test::test_uid(2),
       5000,
       "pad-usage log belongs to another key: log key uid 02030405060708090a0b0c0d0e0f1011 != key file key uid "
       "0102030405060708090a0b0c0d0e0f10"},
  };
  for (const auto& c : cases) {
    log.key_uid = c.log_uid;
    log.used = c.used;
    auto ok = check_range_against_log(c.range, uid, key_len, log);
    // An accepted range is turned into an empty string, so one comparison covers both outcomes and
    // the exact text of the error.
    EXPECT_EQ(ok ? std::string() : ok.error(), c.error) << c.range.start << ".." << c.range.end;
  }
  // A pad no longer than its reserved tail hands out nothing.
  log.key_uid = uid;
  // With the key as long as the tail the usable length is 0, so even a one-byte range is too long,
  // although the log's used mark would allow it.
  EXPECT_FALSE(check_range_against_log({0, 1}, uid, kReservedTailLen, log));
}

TEST_F(LooseCommandTest, APadStreamRangeThatWasNotHandedOutWritesNothing) {
  // Moves the used mark off zero, so the refused ranges below start inside a pad that is already
  // partly spent.
  test::reserve(drive_, 1000);
  const fs::path file = input("data.bin", 100);
  const std::uint64_t usable = usable_pad_len(drive_.record.key_len);
  std::size_t written = 0;
  for (const std::string mode : {"ocv2", "otp1_plain_name"}) {
    SCOPED_TRACE(mode);
    // Read again in each pass, because the good encryption at the end of the pass before has moved
    // the mark. The range tried is [used, used + 100), which starts at the first byte not handed
    // out.
    const std::uint64_t used = read_otpl_header_at(drive_.record.log_path)->used;
    auto beyond_log = encrypt(file, mode, used);
    EXPECT_EQ(beyond_log ? "" : beyond_log.error(),
              fmt::format("reservation range not handed out by the pad-usage log: end_offset={} > used={}", used + 100,
                          used));
    // This range breaks both limits, since it also ends past the used mark. The expected text
    // shows that the pad's length is checked before the log.
    auto beyond_pad = encrypt(file, mode, usable - 50);
    EXPECT_EQ(beyond_pad ? "" : beyond_pad.error(),
              "reservation range beyond the usable pad: end_offset=" + std::to_string(usable + 50) +
                  " > usable_pad_len=" + std::to_string(usable));
    // Equals the number of good encryptions in earlier passes, so neither refusal of this pass has
    // left a file behind.
    EXPECT_EQ(folder_names(out_).size(), written);
    EXPECT_TRUE(encrypt(file, mode)) << "a range the log handed out in this run";
    ++written;
  }

  // A log of another key, and no log at all.
  const auto foreign = test::make_key_drive(dir_.path(), "other", 0x40, 9);
  // Gives the foreign log a used mark that covers [0, 100). The range would then be accepted by
  // its numbers, and the key uid is what remains to refuse it.
  test::reserve(foreign, 1000);
  fs::copy_file(foreign.record.log_path, drive_.record.log_path, fs::copy_options::overwrite_existing);
  auto mismatch = encrypt(file, "ocv2", 0);
  EXPECT_TRUE(!mismatch && mismatch.error().starts_with("pad-usage log belongs to another key: ")) << mismatch.error();
  fs::remove(drive_.record.log_path);
  // The start is passed in, so the helper makes no reservation and the command itself is the first
  // to miss the log.
  auto no_log = encrypt(file, "otp1_plain_name", 0);
  EXPECT_TRUE(!no_log &&
              no_log.error().starts_with("read pad-usage log '" + drive_.record.log_path.string() + "': io error: "))
      << no_log.error();
  EXPECT_EQ(folder_names(out_).size(), 2u) << "only the two files of the good ranges";
}

TEST_F(LooseCommandTest, SealsAndOpensWithTheKeysOfTheKeyFileWhateverSetIsInstalled) {
  const auto foreign = test::make_key_drive(dir_.path(), "foreign", 0x40, 77);
  // Installs the keys of another drive as the process-wide set. If a command took its keys from
  // there instead of from the key file, the checks with drive_.keys below would fail.
  ASSERT_TRUE(set_integrity_keys_from_tail(foreign.tail()));
  // Taken after the foreign set is installed and compared at the end, to show that the commands
  // did not swap the set.
  const std::uint64_t installed = integrity_slot().fingerprint();

  const fs::path v3 = encrypted("note.txt", 3000, "ocv3");
  const fs::path v2 = encrypted("table.csv", 2000, "ocv2");
  // Each file is tried with both key sets. The refusal by the foreign set matters as much as the
  // success, since it proves that the file is bound to its own drive's keys.
  EXPECT_TRUE(open_ocv3_header(*drive_.keys, v3, std::nullopt));
  EXPECT_FALSE(open_ocv3_header(*foreign.keys, v3, std::nullopt));
  EXPECT_TRUE(decrypt_ocv2_into(*drive_.keys, v2, std::nullopt));
  EXPECT_FALSE(decrypt_ocv2_into(*foreign.keys, v2, std::nullopt));

  const fs::path back = this->back();
  for (const auto& [file, name, size] : {std::tuple{v3, "note.txt", 3000}, std::tuple{v2, "table.csv", 2000}}) {
    auto r = decrypt(file, back);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output_path, (back / name).string());
    EXPECT_EQ(slurp(back / name), known_bytes(static_cast<std::size_t>(size), 5));
  }
  // Reading just the header has to find the right keys too, as the foreign set is still installed
  // here.
  auto header = parse_encrypted_header(state_, test::pad_keys(), v3.string(), std::nullopt);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->file_size, 3000u);
  EXPECT_EQ(integrity_slot().fingerprint(), installed) << "the installed set is left as it was";
}

TEST_F(LooseCommandTest, AFolderAtTheOutputPathIsRefusedAndLeftAlone) {
  const fs::path v3 = encrypted("report.txt", 100, "ocv3");
  const fs::path otp = encrypted("notes.txt", 100, "otp1_plain_name");
  const fs::path back = this->back();
  for (const auto& name : {"report.txt", "notes.txt"}) {
    // The folders carry the names the two plaintexts would get and are not empty, so a command
    // that cleared the way for its output would lose the file "keep".
    fs::create_directories(back / name / "inside");
    spit(back / name / "inside" / "keep", known_bytes(3));
  }
  for (const auto& file : {v3, otp}) {
    auto r = decrypt(file, back);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("a folder stands there"), std::string::npos) << r.error();
  }
  // The listing holds just the two folders, so a temporary file created before the refusal must
  // have been removed.
  EXPECT_EQ(folder_names(back), (std::set<std::string>{"notes.txt", "report.txt"})) << "no temporary file is left";
  EXPECT_EQ(slurp(back / "report.txt" / "inside" / "keep"), known_bytes(3));
  EXPECT_EQ(slurp(back / "notes.txt" / "inside" / "keep"), known_bytes(3));
}

TEST_F(LooseCommandTest, AFileAtTheOutputPathIsReplacedByOneRename) {
  const fs::path back = this->back();
  for (const std::string mode : {"ocv3", "ocv2", "otp1_plain_name"}) {
    SCOPED_TRACE(mode);
    const fs::path file = encrypted("plan.txt", 500, mode);
    spit(back / "plan.txt", known_bytes(9, 1));
    // The link of the pass before has to go first, because create_hard_link fails when the new
    // name exists.
    fs::remove(dir_ / "old-plan");
    // A second name for the old content. Writing into the existing file would change what this
    // name shows, while a rename over plan.txt leaves it with the old 9 bytes.
    fs::create_hard_link(back / "plan.txt", dir_ / "old-plan");
    auto r = decrypt(file, back);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(slurp(back / "plan.txt"), known_bytes(500, 5));
    // The old file was replaced, not written over: its other name still shows it.
    EXPECT_EQ(slurp(dir_ / "old-plan"), known_bytes(9, 1));
    EXPECT_EQ(folder_names(back), (std::set<std::string>{"plan.txt"}));
    fs::remove(file);
  }
}

TEST_F(LooseCommandTest, AFailedDecryptionLeavesNothingAtTheOutput) {
  const fs::path back = this->back();
  // A damaged OCV2 payload, a cut OTP1 payload, a cut ORVN payload.
  const fs::path v2 = encrypted("a.txt", 300, "ocv2");
  auto bytes = slurp(v2);
  // Flips the lowest bit of the eighth payload byte and leaves the length as it was, so the
  // integrity check is what has to catch it, not a short read.
  bytes[kOcv2PayloadOffset + 7] ^= 1;
  spit(v2, bytes);
  const fs::path otp = encrypted("b.txt", 300, "otp1_plain_name");
  // The payload alone was 300 bytes, so a file of 200 bytes must end before the payload does,
  // whatever the size of its header.
  fs::resize_file(otp, 200);
  const fs::path orvn = in_ / "c.orvx";  // file_size beyond its 100 payload bytes
  // The header claims 300 bytes and the pad range [0, 300), which agree with each other, but 100
  // payload bytes follow. The shortage therefore shows up only while the data is read.
  spit(orvn, test::orvn_file(drive_.record.key_uid, 1, 9, 300, 0, 300, known_bytes(100)));
  const std::pair<fs::path, std::string> cases[] = {
      {v2, "decrypt(OCV2): integrity verification failed (HMAC)"},
      {otp, "decrypt(OTP1): io error: unexpected EOF in data stream"},
      {orvn, "decrypt(ORVN): io error: unexpected EOF in data stream"},
  };
  for (const auto& [file, error] : cases) {
    auto r = decrypt(file, back);
    EXPECT_EQ(r ? "" : r.error(), error);
  }
  // Two of the three cases fail on a short data stream, after decryption has begun, so this also
  // covers the removal of a partly written output.
  EXPECT_TRUE(folder_names(back).empty());
}

TEST_F(LooseCommandTest, AnOrvnFileDecryptsWithItsPadRangeThroughATemporaryFile) {
  test::reserve(drive_, 1700);  // the range [1000, 1700) was handed out
  // Payload byte j is plaintext byte j XOR the key file's logical byte 128 + file_start + j.
  const auto plain = known_bytes(700, 4);
  std::vector<std::uint8_t> payload = plain;
  // The header's 128 bytes come before the pad, so payload byte 0 is combined with logical byte
  // 1128 and byte 699 with logical byte 1827.
  for (std::size_t j = 0; j < payload.size(); ++j) payload[j] ^= drive_.logical[kKeyHeaderLen + 1000 + j];
  const fs::path orvn = in_ / "ledger.csv.orvx";
  spit(orvn, test::orvn_file(drive_.record.key_uid, 1, 0x77, 700, 1000, 1700, payload));

  // The file is passed as the last argument here, whereas the OCV3 file in the test above goes in
  // the argument before it.
  auto header = parse_encrypted_header(state_, test::pad_keys(), std::nullopt, orvn.string());
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->file_id, 0x77u);
  EXPECT_EQ(header->file_start, 1000u);
  EXPECT_EQ(header->file_end, 1700u);
  EXPECT_TRUE(header->uid_matches);

  const fs::path back = this->back();
  auto r = decrypt(orvn, back);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, "ORVN");
  // The output name is the file's own name without .orvx, so ledger.csv.orvx becomes ledger.csv.
  EXPECT_EQ(r->output_path, (back / "ledger.csv").string());
  EXPECT_EQ(slurp(back / "ledger.csv"), plain);
  EXPECT_EQ(folder_names(back), (std::set<std::string>{"ledger.csv"}));

  // A range past the pad's end, and the encrypted file as its own output.
  const fs::path far = in_ / "far.orvx";
  // The header's end field is 0 here, yet the error reports key_len + 600. That is the start,
  // key_len - 100, plus the file size of 700, so the check works from start and size and not from
  // the stored end.
  spit(far, test::orvn_file(drive_.record.key_uid, 1, 1, 700, drive_.record.key_len - 100, 0, payload));
  auto short_pad = decrypt(far, back);
  EXPECT_EQ(short_pad ? "" : short_pad.error(),
            fmt::format("decrypt(ORVN): reservation range beyond the usable pad: end_offset={} > usable_pad_len={}",
                        drive_.record.key_len + 600, usable_pad_len(drive_.record.key_len)));
  // Kept to show that the refusal comes before a single byte of the encrypted file is changed.
  const auto before = slurp(orvn);
  auto same = decrypt(orvn, orvn);
  EXPECT_EQ(same ? "" : same.error(), "create output: " + std::string(kSameFileRefused));
  EXPECT_EQ(slurp(orvn), before);
  EXPECT_EQ(folder_names(back), (std::set<std::string>{"ledger.csv"}));
}

TEST_F(LooseCommandTest, AnOtp1InputWhoseNameIsNotUtf8IsWrittenAsFileOrvx) {
  // The byte 0xff cannot occur in UTF-8, so the name is unusable as a whole and the fixed name
  // "file" takes its place, losing the .bin ending too.
  auto r = encrypt(input("bad\xff.bin", 10), "otp1_plain_name");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->output_path, (out_ / "file.orvx").string());
}

TEST_F(LooseCommandTest, APadStreamOutputThatIsTheInputIsRefused) {
  const fs::path otp = encrypted("same.txt", 300, "otp1_plain_name");
  const auto before = slurp(otp);
  auto r = decrypt(otp, otp);
  EXPECT_EQ(r ? "" : r.error(), "decrypt(OTP1): io error: " + std::string(kSameFileRefused));
  EXPECT_EQ(slurp(otp), before);
  // The same through a second name of the file.
  fs::create_hard_link(otp, dir_ / "link");
  // The two paths differ as text but lead to the same file, so comparing path strings would not be
  // enough for this refusal.
  EXPECT_FALSE(decrypt(otp, dir_ / "link"));
  EXPECT_EQ(slurp(otp), before);

  // An OCV3 file named after its stored name, beside where its plaintext would go.
  const fs::path plain = encrypted("report.txt", 100, "ocv3_plain_name");
  const fs::path renamed = out_ / "report.txt";
  fs::rename(plain, renamed);
  const auto sealed = slurp(renamed);
  // No output path is given, so the plaintext is due beside the encrypted file under its stored
  // name, report.txt, which is now the encrypted file itself. The refusal comes at the final
  // rename, the last moment before the input would be lost.
  auto same = decrypt(renamed, std::nullopt);
  EXPECT_EQ(same ? "" : same.error(), "finalize output rename: " + std::string(kSameFileRefused));
  EXPECT_EQ(slurp(renamed), sealed);
  EXPECT_EQ(folder_names(out_).count("report.txt"), 1u);
}

TEST_F(LooseCommandTest, TheNameComesFromTheTokenWheneverItOpens) {
  // A full token whose first byte happens to be 0x01 still names the output.
  std::string name;
  // Looks for a name whose full token starts with the marker byte of a compact token. If first
  // bytes are spread evenly, one name in 256 fits, so 4096 tries nearly always suffice. The search
  // relies on the token being the same when the file is encrypted later with the same name and
  // keys.
  for (int i = 0; i < 4096 && name.empty(); ++i) {
    const std::string candidate = "my report " + std::to_string(i) + ".txt";
    auto token = make_name_token(*drive_.keys, drive_.record.key_uid, 0, candidate);
    ASSERT_TRUE(token);
    if (token->bytes.front() == kCompactTokenMarker) name = candidate;
  }
  // Without a fitting name the loop below would test nothing of interest, so the test stops here.
  ASSERT_FALSE(name.empty());
  const fs::path back = this->back();
  // The spaces in the name tell the two sources apart: the token gives them back, while the name
  // stored in the header has underscores in their place.
  for (const std::string mode : {"ocv3", "ocv2"}) {
    SCOPED_TRACE(mode);
    auto r = decrypt(encrypted(name, 64, mode), back);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output_path, (back / name).string()) << "the header stores my_report_...";
  }

  // A copy named "<token>=<anything>.orvx" still carries the token.
  const fs::path v3 = encrypted("two words.txt", 64, "ocv3");
  // Built from the stem, so the token stays in front and "=copy 2" follows it. The expected name
  // "two words.txt" shows that the part from the equals sign on is ignored.
  const fs::path copy = v3.parent_path() / (v3.stem().string() + "=copy 2.orvx");
  fs::rename(v3, copy);
  auto r = decrypt(copy, back);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->output_path, (back / "two words.txt").string());

  // Control characters of a recovered name become "_".
  auto ctl = decrypt(encrypted("tab\there\x01.txt", 10, "ocv3"), back);
  ASSERT_TRUE(ctl) << ctl.error();
  EXPECT_EQ(ctl->output_path, (back / "tab_here_.txt").string());

  // A pad-stream file named exactly ".orvx".
  const fs::path otp = encrypted("x.txt", 10, "otp1_plain_name");
  // Taking .orvx away leaves an empty name, and "file" is used in its place.
  fs::rename(otp, out_ / ".orvx");
  auto bare = decrypt(out_ / ".orvx", back);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->output_path, (back / "file").string());
}

TEST_F(LooseCommandTest, WithoutAnOpenTokenTheStoredNameOrTheObjectIdNamesTheOutput) {
  const fs::path back = this->back();
  // A compact token (a name above 164 bytes) cannot be opened: the header's name, cut to 120 bytes.
  const std::string long_name = std::string(190, 'n') + ".txt";
  auto compact = decrypt(encrypted(long_name, 20, "ocv3"), back);
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(compact->output_path, (back / (std::string(120, 'n') + ".bin")).string());

  // A plain-name file whose header stores no name and whose name is no token.
  const fs::path dots = encrypted("...", 20, "ocv3_plain_name");
  auto info = open_ocv3_header(*drive_.keys, dots, std::nullopt);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->header.name_len, 0);
  auto by_id = decrypt(dots, back);
  ASSERT_TRUE(by_id) << by_id.error();
  EXPECT_EQ(by_id->output_path, (back / fmt::format("{:016x}.bin", info->file_object_id)).string());
  EXPECT_EQ(slurp(*by_id->output_path), known_bytes(20, 5));
}

// Vault entries under a folder other than the root.
class VaultParentTest : public LooseCommandTest {
 protected:
  // The base fixture is complete by now, so drive_ and its files can be used. ASSERT does not work
  // in a constructor, so a failure is recorded with EXPECT and the vault id stays 0.
  VaultParentTest() {
    auto v = create_vdir_vault(test::key_at(drive_.record.key_path), drive_.record.log_path, "V",
                               {NewLocation{location_.string(), "here", true, LocationKind::Local}});
    EXPECT_TRUE(v) << (v ? "" : v.error().text);
    vault_id_ = v ? v->vault_id : 0;
    fs::create_directories(location_);
  }

  // Seals the node with the drive's own keys and stores it at the path that belongs to the id
  // "at". The ids inside the node may differ from that, which is how the tests build a genuine
  // node in the wrong place. The return type is void because ASSERT needs it.
  void put_dir_node(std::uint64_t at, const DirNode& node) {
    auto bytes = encrypt_dir_node(*drive_.keys, drive_.record.key_uid, node);
    ASSERT_TRUE(bytes) << bytes.error();
    fs::create_directories(node_path(vault(), at).parent_path());
    spit(node_path(vault(), at), *bytes);
  }

  // No pad range is set, as in the vault test of the key file's opens. Each call writes entry.txt
  // again, so repeated attempts start from the same 77 bytes.
  std::expected<EncryptResult, std::string> encrypt_into(const std::string& parent_hex) {
    EncryptRequest req;
    req.file_path = input("entry.txt", 77).string();
    req.vault_id = vault_id_;
    req.parent_object_id_hex = parent_hex;
    req.filename_mode = "ocv3";
    return encrypt_with_reservation(state_, test::pad_keys(), req);
  }

  // Returns "success" when the entry was made, so an attempt that should have been refused fails
  // the comparison with a readable text.
  std::string error_of(const std::string& parent_hex) {
    auto r = encrypt_into(parent_hex);
    return r ? "success" : r.error();
  }

  fs::path vault() const { return vault_folder(location_, vault_id_); }

  // Every node file of the vault.
  std::size_t node_count() const {
    // Counts regular files alone, because the node files lie in subfolders that the recursive walk
    // visits as well.
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(node_folder(vault()))) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  fs::path location_ = dir_ / "loc";
  std::uint64_t vault_id_ = 0;
};

TEST_F(VaultParentTest, TheParentNodeMustBeTheFolderOfTheVaultAskedFor) {
  constexpr std::uint64_t kParent = 0x10;
  EXPECT_EQ(error_of("10"), "parent folder not found: 0000000000000010");
  fs::create_directories(node_path(vault(), kParent).parent_path());
  // The content is not a sealed node at all, so it fails to open. This gives another error than a
  // node that opens but carries the wrong ids.
  spit(node_path(vault(), kParent), known_bytes(354));
  EXPECT_EQ(error_of("0x10"), "parent folder is not a valid DirNode: 0000000000000010");
  // Sealed nodes of another vault and of another folder, put at the parent's path.
  put_dir_node(kParent, DirNode{vault_id_ + 1, kParent, 1, "elsewhere"});
  EXPECT_EQ(error_of("10"),
            "parent folder node is not folder 0000000000000010 of vault " + fmt::format("{:016x}", vault_id_));
  put_dir_node(kParent, DirNode{vault_id_, 0x11, 1, "sibling"});
  EXPECT_EQ(error_of(" +10 "),
            "parent folder node is not folder 0000000000000010 of vault " + fmt::format("{:016x}", vault_id_));
  // The one file is the parent node put there by the test. A refused attempt that had written its
  // entry would raise the count.
  EXPECT_EQ(node_count(), 1u) << "no entry was written";

  put_dir_node(kParent, DirNode{vault_id_, kParent, 1, "docs"});
  // The same id with a prefix and leading zeros. The attempts above spell it as 10, 0x10 and +10
  // between spaces, and all four lead to folder 0x10.
  auto r = encrypt_into("0x0000000000000010");
  ASSERT_TRUE(r) << r.error();
  // For a vault entry the output path is the node file itself, so opening it shows the parent,
  // vault, name and length that were sealed.
  auto node = decrypt_file_node(*drive_.keys, drive_.record.key_uid, slurp(*r->output_path));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->parent_object_id, kParent);
  EXPECT_EQ(node->vault_id, vault_id_);
  EXPECT_EQ(node->name, "entry.txt");
  EXPECT_EQ(node->data_len, 77u);
}

TEST(ParentObjectIdHex, ParsesLikeTheVaultCommands) {
  // An absent, blank or zero id means the root, which is 1. Blanks around the digits and a leading
  // plus are accepted, and 1A and 1a both give 26. The prefix must be a small 0x, since in 0X1a
  // the X is read as a digit and refused. The last case has 17 digits and equals 2 to the power of
  // 64, one more than 64 bits can hold.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "1"},
      {"", "1"},
      {" \t ", "1"},
      {"0x0", "1"},
      {"0", "1"},
      {"0x1a", "26"},
      {" 1A ", "26"},
      {"+ff", "255"},
      {"0x", "invalid parentObjectIdHex '0x': cannot parse integer from empty string"},
      {"0X1a", "invalid parentObjectIdHex '0X1a': invalid digit found in string"},
      {"0x-1", "invalid parentObjectIdHex '0x-1': invalid digit found in string"},
      {"10000000000000000", "invalid parentObjectIdHex '10000000000000000': number too large to fit in target type"},
  };
  for (const auto& [in, out] : cases) {
    // A parsed id is compared as decimal text, so ids and error messages share one column of the
    // table.
    auto id = parse_parent_hex_blank_or_zero_is_root(in);
    EXPECT_EQ(id ? std::to_string(*id) : id.error(), out) << in.value_or("(absent)");
  }
}

}  // namespace
}  // namespace qs
