// get_pad_usage and reserve_pad_for_file through the real runner, with a
// folder standing for a key drive and with the local pad.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "key_pad/pad_fixture.hpp"
#include "key_pad/pad_log.hpp"
#include "runner_fixture.hpp"
#include "support/local_pad_len.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::InvokeJson;
using test::InvokeResult;
using test::ok_text;
using test::quoted;
using test::spit;

// The reserved tail takes 4096 of these bytes, so 8192 - 4096 = 4096 can be handed out. The
// expected replies below carry that 4096 as a literal, and so does the 3946 of the last
// reservation (4096 - 150), so a new length means changing them too.
constexpr std::uint64_t kPadLen = 8192;  // 4096 usable beside the reserved tail
// Lower case, as the replies print it; the log's file name spells the same bytes in upper case.
const std::string kUidHex = "0102030405060708090a0b0c0d0e0f10";

// The expected reply is spelled out as text, not parsed, so a comparison also pins the order of
// the keys and that an absent message is null, not an empty string.
std::string pad_info(bool ok, const std::optional<std::string>& message, const std::string& role, std::uint64_t key_len,
                     std::uint64_t usable, std::uint64_t used, bool log_exists, const std::string& key_path,
                     const std::string& log_path) {
  return R"({"ok":)" + std::string(ok ? "true" : "false") + R"(,"message":)" + (message ? quoted(*message) : "null") +
         R"(,"role":)" + quoted(role) + R"(,"key_len":)" + std::to_string(key_len) +
         R"(,"header_size":128,"usable_pad_len":)" + std::to_string(usable) + R"(,"used":)" + std::to_string(used) +
         R"(,"log_exists":)" + (log_exists ? "true" : "false") + R"(,"key_path":)" + quoted(key_path) +
         R"(,"log_path":)" + quoted(log_path) + "}";
}

// A missing drive is an answer, not a command error: the call succeeds and its body carries ok
// false, with the lengths at zero and the paths empty.
const std::string kNoDrive = pad_info(false, "no valid key dongle available", "", 0, 0, 0, false, "", "");

class PadCommands : public test::RunnerTest {
 protected:
  // The volume folder exists but holds no key file, so a test begins without a drive until it
  // calls plug().
  PadCommands() : RunnerTest({"usb"}) { fs::create_directories(volume("usb")); }

  // Plugs in a key drive of test_uid() and rescans.
  void plug(std::uint8_t role = kRoleMaster) {
    // A second call writes over the same key file and leaves the log beside it alone, which is how
    // a test turns the MASTER drive into a SLAVE one with its old log.
    test::write_test_plain_pad(key_path(), test::test_header(kPadLen, role), test::known_bytes(kPadLen, 5));
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(call("dongle_scan_now").ok);
  }
  fs::path key_path() const { return volume("usb") / ".USBKEY01.dat"; }
  fs::path log_path() const {
    return volume("usb") / ("." + std::string("0102030405060708090A0B0C0D0E0F10") + ".otpl");
  }

  // The bytes are all alike because the reservations here are checked by size alone.
  fs::path file_of(const std::string& name, std::size_t size) {
    const fs::path p = dir_ / name;
    spit(p, std::vector<std::uint8_t>(size, 0x41));
    return p;
  }
  InvokeResult reserve(const fs::path& file, std::optional<std::uint64_t> vault = std::nullopt) {
    InvokeJson args = {{"filePath", file.string()}};
    // Without a vault the key is left out of the arguments altogether, not sent as null.
    if (vault) args["vaultId"] = *vault;
    return call("reserve_pad_for_file", args);
  }
  // Ranges are half open and the cursor moves by exactly the file's size: size 50 from 100 gives
  // start and cursor before 100, end and cursor after 150.
  std::string reservation(std::uint64_t size, std::uint64_t from) const {
    return R"({"ok":true,"message":null,"file_size":)" + std::to_string(size) + R"(,"start_offset":)" +
           std::to_string(from) + R"(,"end_offset":)" + std::to_string(from + size) + R"(,"cur_start_before":)" +
           std::to_string(from) + R"(,"cur_start_after":)" + std::to_string(from + size) +
           R"(,"usable_pad_len":4096,"key_uid_hex":")" + kUidHex + R"(","key_path":)" + quoted(key_path().string()) +
           R"(,"log_path":)" + quoted(log_path().string()) + "}";
  }
  // A drive without a log still gets its lengths and paths filled in, but ok is false and the
  // message says why. The role is fixed to MASTER, so the SLAVE case calls pad_info itself.
  std::string usage(bool log_exists, std::uint64_t used) const {
    return pad_info(log_exists, log_exists ? std::nullopt : std::optional<std::string>("log file not present"),
                    "MASTER", kPadLen, 4096, used, log_exists, key_path().string(), log_path().string());
  }
};

TEST_F(PadCommands, WithoutAKeyDrive) {
  EXPECT_EQ(ok_text(call("get_pad_usage")), kNoDrive);
  EXPECT_EQ(ok_text(call("get_pad_usage", {{"keyUidHex", kUidHex}})), kNoDrive);
  // A real file, so that the last cases can fail on nothing but the key or the vault argument.
  const fs::path file = file_of("f", 3);
  struct Case {
    InvokeJson args;
    std::string want;
  };
  // No drive is plugged in, so each refusal other than the MASTER one shows a check made before
  // the key is looked for: a null filePath counts as missing, the snake case key is not accepted,
  // and a negative vaultId is refused although the file is fine.
  const std::vector<Case> cases = {
      {InvokeJson::object(), "missing parameter: filePath"},
      {{{"filePath", nullptr}}, "missing parameter: filePath"},
      {{{"file_path", file.string()}}, "missing parameter: filePath"},
      {{{"filePath", (dir_ / "missing").string()}}, "stat file: " + errno_text(ENOENT)},
      {{{"filePath", dir_.path().string()}}, "selected path is not a file"},
      {{{"filePath", file.string()}}, "no MASTER key dongle available"},
      {{{"filePath", file.string()}, {"vaultId", -1}},
       "invalid args `vaultId` for command `reserve_pad_for_file`: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_text(call("reserve_pad_for_file", c.args)), c.want) << c.args.dump();
}

TEST_F(PadCommands, ReservationsFollowEachOther) {
  plug();
  EXPECT_EQ(ok_text(call("get_pad_usage")), usage(false, 0));
  EXPECT_FALSE(fs::exists(log_path())) << "looking does not create the log";

  EXPECT_EQ(ok_text(reserve(file_of("a", 100))), reservation(100, 0));
  EXPECT_TRUE(fs::is_regular_file(log_path()));
  EXPECT_EQ(ok_text(reserve(file_of("b", 50))), reservation(50, 100));
  // An empty file is no error: it gets the empty range 150 to 150 and the count stays at 150.
  EXPECT_EQ(ok_text(reserve(file_of("empty", 0))), reservation(0, 150));
  EXPECT_EQ(ok_text(call("get_pad_usage")), usage(true, 150));

  // The reserved tail is never handed out: 4096 of the 8192 pad bytes.
  EXPECT_EQ(err_text(reserve(file_of("big", 4000))),
            "increment log usage: OTP usage exceeds capacity: requested 150 + 4000 > 4096");
  // The refused 4000 bytes were not counted, so this range still starts at 150 and fills the pad
  // exactly: 150 + 3946 = 4096.
  EXPECT_EQ(ok_text(reserve(file_of("rest", 3946))), reservation(3946, 150));
  EXPECT_EQ(err_text(reserve(file_of("one", 1))), kNoPadLeftText) << "a used-up pad says so in words";
  EXPECT_EQ(ok_text(call("get_pad_usage")), usage(true, 4096));
}

TEST_F(PadCommands, KeyUidHexIsReadStrictly) {
  plug();
  // Swaps the two characters of byte i for two others. The text stays 32 bytes long, so it passes
  // the length check and fails on the digits.
  auto with_pair = [](std::size_t i, const std::string& pair) {
    std::string t = kUidHex;
    t.replace(2 * i, 2, pair);
    return t;
  };
  auto byte_error = [](const std::string& pair) {
    return "invalid keyUidHex byte '" + pair + "': invalid digit found in string";
  };
  // The quoted text is what remains after trimming and after taking off one 0x, not the text as
  // sent.
  auto length_error = [](const std::string& text) {
    return "invalid keyUidHex length (expected 32 hex chars): '" + text + "'";
  };
  std::string upper = kUidHex;
  // The cast to unsigned char matters: toupper is undefined for negative char values other than
  // EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string found = usage(false, 0);
  struct Case {
    std::string uid;
    std::string want;
    bool ok;
  };
  // Outer blanks and one 0x or 0X are dropped, so a doubled prefix leaves 34 characters and fails
  // on length. Thirty-two f's are well formed but match no drive, which is a normal reply. Signs
  // and inner blanks, which strtoul would take, are refused. The length counts bytes: the last
  // case has 2 + 3 + 27 = 32 of them, but 31 characters.
  const std::vector<Case> cases = {
      {kUidHex, found, true},
      {"0X" + upper, found, true},
      {" \t0x" + kUidHex + "\n", found, true},
      {std::string(32, 'f'), kNoDrive, true},
      {kUidHex.substr(0, 31), length_error(kUidHex.substr(0, 31)), false},
      {"0x" + kUidHex.substr(1), length_error(kUidHex.substr(1)), false},
      {"0x0x" + kUidHex, length_error("0x" + kUidHex), false},
      {"", length_error(""), false},
      {with_pair(0, "+f"), byte_error("+f"), false},
      {with_pair(5, "+1"), byte_error("+1"), false},
      {with_pair(3, " f"), byte_error(" f"), false},
      {with_pair(14, "f "), byte_error("f "), false},
      {with_pair(2, "-1"), byte_error("-1"), false},
      {with_pair(7, "0g"), byte_error("0g"), false},
      {with_pair(1, "\xc3\xa9"), byte_error("\xc3\xa9"), false},
      // A character cut by the pair boundary shows as U+FFFD.
      {kUidHex.substr(0, 2) + "0\xc3\xa9" + kUidHex.substr(5), byte_error("0\xef\xbf\xbd"), false},
  };
  for (const auto& c : cases) {
    InvokeResult r = call("get_pad_usage", {{"keyUidHex", c.uid}});
    EXPECT_EQ(c.ok ? ok_text(r) : err_text(r), c.want) << c.uid;
  }
}

TEST_F(PadCommands, DamagedLogAndBackupDrive) {
  plug();
  // The log exists but its header cannot be parsed. Looking reports it as present with used 0,
  // while reserving refuses, so no range is handed out on the strength of that 0.
  spit(log_path(), std::vector<std::uint8_t>(96, 0x33));
  EXPECT_EQ(ok_text(call("get_pad_usage")), usage(true, 0));
  EXPECT_TRUE(err_text(reserve(file_of("a", 1))).starts_with("increment log usage: parse log header: "));

  plug(kRoleSlave);
  // Without a uid the SLAVE drive is passed over; naming its uid finds it. Its log is still the
  // damaged one, hence log_exists true and used 0.
  EXPECT_EQ(ok_text(call("get_pad_usage")), kNoDrive);
  EXPECT_EQ(ok_text(call("get_pad_usage", {{"keyUidHex", kUidHex}})),
            pad_info(true, std::nullopt, "SLAVE", kPadLen, 4096, 0, true, key_path().string(), log_path().string()));
  EXPECT_EQ(err_text(reserve(file_of("a", 1))), "no MASTER key dongle available");

  // The key file is replaced without a rescan, and the answer is a read error instead of the reply
  // for no drive.
  spit(key_path(), std::vector<std::uint8_t>(200, 1));
  EXPECT_TRUE(err_text(call("get_pad_usage", {{"keyUidHex", kUidHex}})).starts_with("read key header: "));
}

// The runner starts with the fixture, so the real length comes first: this test checks it.
struct RealLocalPadLen {
  test::LocalPadLenScope scope{kDemoPadLen};
};
// Bases are built in the order listed and destroyed in reverse, so the length scope must stay
// first: it is set before RunnerTest is built and outlasts it.
class PadForVault : private RealLocalPadLen, public test::RunnerTest {};

TEST_F(PadForVault, AVaultNeedsAnActiveOnlineLocation) {
  const test::LocalPad pad = enable_local_pad();
  const fs::path on = location("on");
  const fs::path idle = location("idle");
  auto loc = [](const fs::path& p, bool active) {
    return InvokeJson{{"kind", 0}, {"locator", p.string()}, {"display_name", "D"}, {"active", active}};
  };
  // One active and one inactive location, so that losing the first leaves a folder that is online
  // but does not count.
  ASSERT_TRUE(
      call("create_vault_cmd", {{"req", {{"name", "V"}, {"locations", {loc(on, true), loc(idle, false)}}}}}).ok);
  const fs::path file = dir_ / "doc.txt";
  spit(file, std::vector<std::uint8_t>(10, 1));

  InvokeResult first = call("reserve_pad_for_file", {{"filePath", file.string()}, {"vaultId", 1}});
  ASSERT_TRUE(first.ok) << err_text(first);
  EXPECT_EQ((*first.ok)["start_offset"], 0);
  EXPECT_EQ((*first.ok)["end_offset"], 10);
  EXPECT_EQ((*first.ok)["usable_pad_len"], 20 * 1024 * 1024 - 4096);
  EXPECT_EQ((*first.ok)["key_uid_hex"], pad.uid_hex);
  // No vault this time, yet the range goes on at 10: reservations with and without a vault draw on
  // one count.
  InvokeResult second = call("reserve_pad_for_file", {{"filePath", file.string()}});
  ASSERT_TRUE(second.ok) << err_text(second);
  EXPECT_EQ((*second.ok)["start_offset"], 10);
  EXPECT_EQ((*second.ok)["end_offset"], 20);

  // The active location's drive goes away; the inactive one does not count.
  fs::remove_all(on);
  const std::string before = ok_text(call("get_pad_usage"));
  // Vault 1 has lost its active location and vault 9 was not created here; both get the same text.
  for (std::uint64_t vault : {1, 9}) {
    const std::string text = err_text(call("reserve_pad_for_file", {{"filePath", file.string()}, {"vaultId", vault}}));
    EXPECT_EQ(text,
              "No active and online storage locations are available for this vault. Please ensure at least one "
              "configured location is online.");
    EXPECT_EQ(text.size(), 126u);
  }
  // The whole reply is compared, so a refused reservation must leave the count at 10 + 10 = 20 and
  // change nothing else.
  EXPECT_EQ(ok_text(call("get_pad_usage")), before);
  InvokeJson usage = InvokeJson::parse(before);
  EXPECT_EQ(usage["used"], 20);
  EXPECT_EQ(usage["usable_pad_len"], 20 * 1024 * 1024 - 4096);
}

}  // namespace
}  // namespace qs
