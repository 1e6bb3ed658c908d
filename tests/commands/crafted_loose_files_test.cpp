// Crafted encrypted files and requests against the loose-file commands, in
// this process: pad ranges a header points anywhere, a pad range used twice,
// outputs named after a key drive's own files, key files shorter than their
// headers say. Each refusal writes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/decrypt_cmds.hpp"
#include "commands/encrypt_cmds.hpp"
#include "commands/pad_cmds.hpp"
#include "encrypt_fixture.hpp"
#include "formats/pad_stream_file.hpp"
#include "key_pad/key_drive_files.hpp"
#include "key_pad/pad_range.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::folder_names;
using test::known_bytes;
using test::slurp;
using test::spit;

class CraftedLooseFiles : public ::testing::Test {
 protected:
  CraftedLooseFiles() {
    test::set_dongles(state_, {drive_.record});
    fs::create_directories(in_);
    fs::create_directories(out_);
  }

  fs::path input(const std::string& name, std::size_t size) {
    spit(in_ / name, known_bytes(size, 5));
    return in_ / name;
  }

  // Through reserve_pad_for_file, as the page does.
  PadRange reserve_for(const fs::path& file) {
    auto r = reserve_pad_for_file(state_, test::pad_keys(), file.string(), std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? PadRange{r->start_offset.value_or(0), r->end_offset.value_or(0)} : PadRange{};
  }

  std::expected<EncryptResult, std::string> encrypt(const fs::path& file, const std::string& mode,
                                                    const PadRange& range) {
    EncryptRequest req;
    req.file_path = file.string();
    req.out_path = out_.string();
    req.filename_mode = mode;
    req.start_offset = range.start;
    req.end_offset = range.end;
    return encrypt_with_reservation(state_, test::pad_keys(), req);
  }

  std::expected<DecryptResult, std::string> decrypt(const fs::path& file, const fs::path& out) {
    return decrypt_encrypted_file(state_, test::pad_keys(), file.string(), out.string());
  }

  // An OTP1 file over the pad at this key-file offset, its payload given.
  fs::path otp1_file(const std::string& name, std::uint64_t pad_offset, std::size_t len) {
    const auto h = OtpStreamHeader::make(drive_.record.key_uid, pad_offset, len);
    auto bytes = serialize_otp_stream_header(h);
    std::vector<std::uint8_t> file(bytes.begin(), bytes.end());
    const auto payload = known_bytes(len, 9);
    file.insert(file.end(), payload.begin(), payload.end());
    spit(in_ / name, file);
    return in_ / name;
  }

  test::TempDir dir_;
  test::TestKeyDrive drive_ = test::make_key_drive(dir_.path(), "drive", 0x10, 21);
  std::unique_ptr<AppState> state_owner_ = new_app_state();
  AppState& state_ = *state_owner_;
  fs::path in_ = dir_ / "in";
  fs::path out_ = dir_ / "out";
};

// A pad-stream header names the pad range it was made with; only a range
// that the key's log has handed out may be read back, or the pad itself
// (the reserved tail every integrity key comes from, the key header, bytes
// not yet used) would be written out as plaintext.
TEST_F(CraftedLooseFiles, APadStreamFileReadsOnlyARangeTheLogHandedOut) {
  test::reserve(drive_, 1000);  // used = 1000
  const std::uint64_t key_len = drive_.record.key_len;
  const std::uint64_t tail_at = kKeyHeaderLen + usable_pad_len(key_len);
  const auto uid = drive_.record.key_uid;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: decrypted
  };
  const auto otp1 = [&](const std::string& name, std::uint64_t at, std::size_t len) {
    return slurp(otp1_file(name, at, len));
  };
  const auto orvn = [&](std::uint64_t start, std::uint64_t size) {
    return test::orvn_file(uid, 1, 7, size, start, start + size, known_bytes(size, 3));
  };
  const Case cases[] = {
      {"ok.otp1", otp1("ok.otp1", kKeyHeaderLen + 100, 900), ""},
      {"tail.otp1", otp1("tail.otp1", tail_at, 64),
       fmt::format("decrypt(OTP1): reservation range beyond the usable pad: end_offset={} > usable_pad_len={}",
                   usable_pad_len(key_len) + 64, usable_pad_len(key_len))},
      {"header.otp1", otp1("header.otp1", 0, 64),
       "decrypt(OTP1): pad range starts inside the key header: pad_offset=0 < 128"},
      {"unused.otp1", otp1("unused.otp1", kKeyHeaderLen + 990, 20),
       "decrypt(OTP1): reservation range not handed out by the pad-usage log: end_offset=1010 > used=1000"},
      {"ok.orvn", orvn(0, 1000), ""},
      {"tail.orvn", orvn(usable_pad_len(key_len), 32),
       fmt::format("decrypt(ORVN): reservation range beyond the usable pad: end_offset={} > usable_pad_len={}",
                   usable_pad_len(key_len) + 32, usable_pad_len(key_len))},
      {"unused.orvn", orvn(1000, 1),
       "decrypt(ORVN): reservation range not handed out by the pad-usage log: end_offset=1001 > used=1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = in_ / c.name;
    spit(file, c.bytes);
    const fs::path out = dir_ / ("back-" + c.name);
    fs::create_directories(out);
    auto r = decrypt(file, out);
    EXPECT_EQ(r ? "" : r.error(), c.error);
    EXPECT_EQ(folder_names(out).size(), c.error.empty() ? 1u : 0u);
  }
}

// Each range reserve_pad_for_file hands out is XORed with one file's data
// only: a second file over it (or over part of it, or over a range no
// reservation of this run handed out) would reveal both plaintexts.
TEST_F(CraftedLooseFiles, AReservedRangeIsConsumedByOneEncryptionOnly) {
  const fs::path a = input("a.bin", 100);
  const fs::path half = input("half.bin", 50);
  const PadRange first = reserve_for(a);
  ASSERT_TRUE(encrypt(a, "ocv2", first)) << "first use";

  // Handed out by the log (used covers it), but not by a reservation of this run.
  test::reserve(drive_, 100);
  const PadRange second = reserve_for(a);
  struct Case {
    const char* what;
    fs::path file;
    std::string mode;
    PadRange range;
  };
  const Case cases[] = {
      {"the same range again", a, "otp1_plain_name", first},
      {"the same range again", a, "ocv2", first},
      {"a part of a reserved range", half, "ocv2", {second.start, second.start + 50}},
      {"a range the log handed out elsewhere", a, "ocv2", {first.end, first.end + 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = folder_names(out_);
    auto r = encrypt(c.file, c.mode, c.range);
    EXPECT_EQ(r ? "" : r.error(), kRangeNotReserved);
    EXPECT_EQ(folder_names(out_), before);
  }
  // The one range still unused works once.
  fs::remove_all(out_);
  fs::create_directories(out_);
  EXPECT_TRUE(encrypt(a, "otp1_plain_name", second));
  auto twice = encrypt(a, "ocv2", second);
  EXPECT_EQ(twice ? "" : twice.error(), kRangeNotReserved);
}

// No decrypted file may take the place of a key drive's own files: a log
// replaced by "plaintext" empties its catalogue and starts reservations again
// at 0.
TEST_F(CraftedLooseFiles, NoOutputLandsOnAKeyDrivesOwnFiles) {
  const fs::path file = input("data.bin", 200);
  const PadRange range = reserve_for(file);
  auto enc = encrypt(file, "otp1_plain_name", range);
  ASSERT_TRUE(enc) << enc.error();
  const fs::path encrypted(*enc->output_path);

  const fs::path log = drive_.record.log_path;
  const fs::path local_pad = dir_ / "local-pad";
  fs::create_directories(local_pad);
  ::setenv("QUILLSTAVE_DEMO_ROOT", local_pad.c_str(), 1);
  const fs::path sidecar = catalogue_sidecar_path(log);
  spit(sidecar, std::vector<std::uint8_t>{1, 2, 3});
  const fs::path linked_log = dir_ / "log-link";
  fs::create_hard_link(log, linked_log);
  const auto log_before = slurp(log);

  const fs::path targets[] = {log,
                              sidecar,
                              drive_.record.key_path,
                              local_pad / ".DEMO0001.dat",
                              local_pad / "anything",
                              drive_.record.mount_point / "." / log.filename(),
                              linked_log};
  for (const auto& target : targets) {
    SCOPED_TRACE(target.string());
    auto r = decrypt(encrypted, target);
    EXPECT_EQ(r ? "" : r.error(), kKeyDriveFileRefused);
  }
  EXPECT_EQ(slurp(log), log_before);
  EXPECT_EQ(slurp(sidecar), (std::vector<std::uint8_t>{1, 2, 3}));

  // A sealed file whose stored name is the local pad's configuration,
  // decrypted into the local pad's folder.
  const fs::path named = input("demo.json", 30);
  EncryptRequest req;
  req.file_path = named.string();
  req.out_path = out_.string();
  req.filename_mode = "ocv3_plain_name";
  auto sealed = encrypt_with_reservation(state_, test::pad_keys(), req);
  ASSERT_TRUE(sealed) << sealed.error();
  auto r = decrypt(*sealed->output_path, local_pad);
  EXPECT_EQ(r ? "" : r.error(), "finalize output rename: " + std::string(kKeyDriveFileRefused));
  ::unsetenv("QUILLSTAVE_DEMO_ROOT");
  EXPECT_TRUE(folder_names(local_pad).empty());
}

// A key file must hold every byte its header claims before its pad is
// handed out: a damaged header would hand out ranges that cannot be read.
TEST_F(CraftedLooseFiles, ReservationsNeedAKeyFileAsLongAsItsHeaderSays) {
  const fs::path file = input("f.bin", 10);
  test::FekStoreScope fek;
  const auto key_len = drive_.record.key_len;
  const auto encrypted_len = [&] {
    fs::remove(drive_.record.key_path);
    test::write_key_file(drive_.record.key_path,
                         {.uid = drive_.record.key_uid, .pad_len = key_len, .form = test::PadForm::Encrypted});
    return fs::file_size(drive_.record.key_path);
  };
  struct Case {
    test::PadForm form;
    std::int64_t change;  // bytes added to (or cut from) the written file
    std::string error;
  };
  const Case cases[] = {
      {test::PadForm::Plain, -1,
       fmt::format("read key file: key file truncated: physical_len={} logical_len={}", key_len + 127, key_len + 128)},
      {test::PadForm::Plain, +5, ""},
      {test::PadForm::Encrypted, -1, "read key file: encrypted pad file length mismatch: expected={} got={}"},
      {test::PadForm::Encrypted, +1, "read key file: encrypted pad file length mismatch: expected={} got={}"},
      {test::PadForm::Encrypted, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::pad_form_name(c.form) + " " + std::to_string(c.change));
    std::uint64_t full = key_len + kKeyHeaderLen;
    if (c.form == test::PadForm::Encrypted) {
      full = encrypted_len();
    } else {
      fs::remove(drive_.record.key_path);
      test::write_key_file(drive_.record.key_path, {.uid = drive_.record.key_uid, .pad_len = key_len});
    }
    fs::resize_file(drive_.record.key_path, full + c.change);
    fs::remove(drive_.record.log_path);
    auto r = reserve_pad_for_file(state_, test::pad_keys(), file.string(), std::nullopt);
    const std::string want = c.form == test::PadForm::Encrypted && !c.error.empty()
                                 ? fmt::format(fmt::runtime(c.error), full, full + c.change)
                                 : c.error;
    EXPECT_EQ(r ? "" : r.error(), want);
    // A refusal hands out nothing.
    EXPECT_EQ(fs::exists(drive_.record.log_path), want.empty());
  }
}

}  // namespace
}  // namespace qs
