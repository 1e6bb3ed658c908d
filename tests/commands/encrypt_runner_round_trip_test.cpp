// A round trip through the real runner: the local pad as the MASTER drive, a
// vault mirrored in two folders, a pad reservation, a file encrypted into the
// vault; loose files of every mode encrypted, inspected and decrypted back;
// and a file of a second pad decrypted while the first pad's keys are the
// installed ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/le_bytes.hpp"
#include "commands/pad_cmds.hpp"
#include "encrypt_fixture.hpp"
#include "formats/ocv3.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/pad_fixture.hpp"
#include "runner_fixture.hpp"
#include "support/test_ids.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {
namespace {

using test::uid_from_hex;

namespace fs = std::filesystem;
using test::files_under;
using test::InvokeJson;
using test::InvokeResult;
using test::known_bytes;
using test::ok_text;
using test::quoted;
using test::slurp;
using test::spit;

// Builds the whole expected reply as literal JSON, so a comparison with ok_text pins the key order
// and spacing as well as the values. A field added to, dropped from or moved in the real reply
// fails every test that uses this. Paths go through quoted because they may hold characters that
// JSON must escape; the uid is hex and goes in bare.
std::string encrypt_reply(const std::string& input, const std::string& output, std::uint64_t size, std::uint64_t start,
                          std::uint64_t end, const std::string& uid, const fs::path& key, const fs::path& log) {
  return R"({"ok":true,"message":null,"input_path":)" + quoted(input) + R"(,"output_path":)" + quoted(output) +
         R"(,"file_size":)" + std::to_string(size) + R"(,"start_offset":)" + std::to_string(start) +
         R"(,"end_offset":)" + std::to_string(end) + R"(,"key_uid_hex":")" + uid + R"(","key_path":)" +
         quoted(key.string()) + R"(,"log_path":)" + quoted(log.string()) + "}";
}

// Same exact-text scheme as encrypt_reply, but a decryption names the kind of container it found
// and carries no offsets, key path or log path.
std::string decrypt_reply(const std::string& input, const std::string& output, const std::string& kind,
                          const std::string& uid, std::uint64_t size) {
  return R"({"ok":true,"message":null,"input_path":)" + quoted(input) + R"(,"output_path":)" + quoted(output) +
         R"(,"kind":")" + kind + R"(","key_uid_hex":")" + uid + R"(","file_size":)" + std::to_string(size) + "}";
}

// An absent file_id is written as a bare null, not left out. uid_matches is fixed at true, so this
// text only fits a header read while the pad that made the file is present.
std::string header_reply(const std::string& kind, const std::string& uid, std::optional<std::uint64_t> file_id,
                         std::uint64_t size, std::uint64_t start, std::uint64_t end) {
  return R"({"ok":true,"message":null,"kind":")" + kind + R"(","key_uid_hex":")" + uid + R"(","file_id":)" +
         (file_id ? std::to_string(*file_id) : "null") + R"(,"file_size":)" + std::to_string(size) +
         R"(,"file_start":)" + std::to_string(start) + R"(,"file_end":)" + std::to_string(end) +
         R"(,"uid_matches":true})";
}

class EncryptRunnerRoundTrip : public test::RunnerTest {
 protected:
  // The content depends only on size and seed, so a test can call known_bytes again with the same
  // pair and compare, without keeping the original bytes. Giving each file its own folder lets
  // several inputs share one name.
  fs::path plaintext(const std::string& folder, const std::string& name, std::size_t size, std::uint32_t seed) {
    fs::create_directories(dir_ / folder);
    const fs::path p = dir_ / folder / name;
    spit(p, known_bytes(size, seed));
    return p;
  }

  // reserve_pad_for_file; the range's start and end.
  std::pair<std::uint64_t, std::uint64_t> reserve(const fs::path& file, std::optional<std::uint64_t> vault = {}) {
    // vaultId is left out entirely when no vault is given, so loose files exercise the call
    // without that argument. A failed call is recorded as a non-fatal failure and yields {0, 0},
    // an empty range, so the caller goes on and may fail again further down.
    InvokeJson args = {{"filePath", file.string()}};
    if (vault) args["vaultId"] = *vault;
    InvokeResult r = call("reserve_pad_for_file", args);
    EXPECT_TRUE(r.ok) << r.err.value_or("");
    if (!r.ok) return {0, 0};
    return {(*r.ok)["start_offset"].get<std::uint64_t>(), (*r.ok)["end_offset"].get<std::uint64_t>()};
  }

  // The order of locations matters to the callers: both vault tests expect the output path under
  // the first folder in the list. A failed call returns 0, which is why the mirror test asserts
  // the id before it goes on.
  std::uint64_t create_vault(const std::vector<fs::path>& locations) {
    InvokeJson locs = InvokeJson::array();
    for (const auto& l : locations)
      locs.push_back({{"kind", 0}, {"locator", l.string()}, {"display_name", l.filename().string()}, {"active", true}});
    InvokeResult r = call("create_vault_cmd", {{"req", {{"name", "Road"}, {"locations", locs}}}});
    EXPECT_TRUE(r.ok) << r.err.value_or("");
    return r.ok ? (*r.ok)["vault_id"].get<std::uint64_t>() : 0;
  }
};

TEST_F(EncryptRunnerRoundTrip, AFileIntoAVaultMirroredInTwoFolders) {
  const test::LocalPad pad = enable_local_pad();
  const fs::path primary = location("primary");
  const fs::path mirror = location("mirror");
  const std::uint64_t vault = create_vault({primary, mirror});
  ASSERT_EQ(vault, 1u);
  const fs::path file = plaintext("in", "holiday.jpg", 5000, 3);

  // The range is as long as the plaintext, 5000 bytes, with nothing added for headers.
  const auto [start, end] = reserve(file, vault);
  EXPECT_EQ(end - start, 5000u);
  // The blank parentObjectIdHex stands for no parent given: the node decrypted below has
  // kRootDirId as its parent.
  InvokeResult r = call("encrypt_with_reservation", {{"filePath", file.string()},
                                                     {"startOffset", start},
                                                     {"endOffset", end},
                                                     {"vaultId", vault},
                                                     {"parentObjectIdHex", "  "}});
  ASSERT_TRUE(r.ok) << r.err.value_or("");
  const fs::path node_file = (*r.ok)["output_path"].get<std::string>();
  const fs::path store = vault_folder(primary, vault);
  // Into a vault, the reply has 0 for the size and both offsets, although a real range was passed
  // in. Output path is the node file, not the blob that holds the data.
  EXPECT_EQ(ok_text(r),
            encrypt_reply(file.string(), node_file.string(), 0, 0, 0, pad.uid_hex, pad.key_path, pad.log_path));

  // The node and the blob stand at both locations, byte for byte the same.
  const fs::path rel_node = fs::relative(node_file, store);
  // These lists are compared between the two locations and joined to "o" below, so they hold paths
  // relative to the folder searched. Comparing the lists first proves the same names on both
  // sides; the slurp checks then prove the same bytes.
  const auto nodes = files_under(store / "n");
  ASSERT_EQ(nodes.size(), 2u) << "the root folder node and the new file node";
  const auto blobs = files_under(store / "o");
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(files_under(vault_folder(mirror, vault) / "n"), nodes);
  EXPECT_EQ(files_under(vault_folder(mirror, vault) / "o"), blobs);
  EXPECT_EQ(slurp(node_file), slurp(vault_folder(mirror, vault) / rel_node));
  EXPECT_EQ(slurp(store / "o" / blobs[0]), slurp(vault_folder(mirror, vault) / "o" / blobs[0]));

  // Both open under the local pad's own keys and give the plaintext back.
  const SecretBytes tail = local_pad_tail(pad);
  // Keys are derived here from the pad's tail rather than taken from the runner, so the check does
  // not depend on the state that did the encrypting.
  auto keys = IntegrityKeys::derive(tail.span());
  ASSERT_TRUE(keys);
  const KeyUid uid = uid_from_hex(pad.uid_hex);
  auto node = decrypt_file_node(**keys, uid, slurp(node_file));
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->name, "holiday.jpg");
  EXPECT_EQ(node->vault_id, vault);
  EXPECT_EQ(node->parent_object_id, kRootDirId);
  EXPECT_EQ(node->data_len, 5000u);
  // The file id inside the encrypted node must lead back to the path the node was found at, and
  // file id and blob id together to the blob's path. This ties the decrypted content to the store
  // layout.
  EXPECT_EQ(node_path(store, node->file_id), node_file);
  EXPECT_EQ(blob_path(store, node->file_id, node->blob_id), store / "o" / blobs[0]);
  // The payload key comes in steps: the node gives the position of a seed slice in the key file,
  // and that seed, with the uid, vault id and file id, gives the key that opens the blob. A wrong
  // value at any step makes the blob fail to open or the final comparison fail.
  auto seed = read_file_seed_slice(test::key_at(pad.key_path), node->file_seed_start_abs);
  ASSERT_TRUE(seed) << seed.error();
  auto payload_key = derive_file_payload_key(seed->span(), uid, vault, node->file_id);
  ASSERT_TRUE(payload_key);
  auto blob = decrypt_blob(payload_key->span(), uid, slurp(store / "o" / blobs[0]));
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(std::vector<std::uint8_t>(blob->plaintext.span().begin(), blob->plaintext.span().end()),
            known_bytes(5000, 3));
  EXPECT_EQ(runner_.finish(), 0);
}

TEST_F(EncryptRunnerRoundTrip, UnreachableMirrorsAreIgnoredAndNoOnlineLocationFails) {
  enable_local_pad();
  const fs::path a = location("a");
  const fs::path b = location("b");
  const fs::path c = location("c");
  const std::uint64_t vault = create_vault({a, b, c});
  // b is gone (offline); c is there, but its store folder is now a file.
  fs::remove_all(b);
  // A plain file where the store folder should be makes c reachable but unusable, a different
  // failure from b, whose folder is missing altogether.
  fs::remove_all(c / "orvune");
  spit(c / "orvune", known_bytes(4));
  const fs::path file = plaintext("in", "x.txt", 100, 4);

  InvokeResult r =
      call("encrypt_with_reservation", {{"filePath", file.string()}, {"vaultId", vault}, {"filenameMode", "ocv3"}});
  ASSERT_TRUE(r.ok) << r.err.value_or("");
  EXPECT_EQ((*r.ok)["file_size"], 0);
  const fs::path node_file = (*r.ok)["output_path"].get<std::string>();
  // rfind with position 0 is a prefix test: it returns 0 only if the path begins with the vault
  // folder under a.
  EXPECT_EQ(node_file.string().rfind(vault_folder(a, vault).string(), 0), 0u) << node_file;
  EXPECT_TRUE(fs::is_regular_file(node_file));
  // The offline folder must not be created again by the write, and the file blocking c must not be
  // replaced by a folder.
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::is_regular_file(c / "orvune"));

  // b is already gone, so removing a and c leaves the vault with no location at all. The same
  // request that just succeeded must now fail.
  fs::remove_all(a);
  fs::remove_all(c);
  InvokeResult none =
      call("encrypt_with_reservation", {{"filePath", file.string()}, {"vaultId", vault}, {"filenameMode", "ocv3"}});
  ASSERT_TRUE(none.err) << ok_text(none);
  EXPECT_EQ(*none.err, kNoLocationOnline);
  // Pins the length of the message in bytes, so an edit to the constant's text is noticed even
  // though both sides of the line above would change together.
  EXPECT_EQ(none.err->size(), 126u);
  EXPECT_EQ(runner_.finish(), 0);
}

TEST_F(EncryptRunnerRoundTrip, LooseFilesOfEveryModeComeBackWithTheirName) {
  const test::LocalPad pad = enable_local_pad();
  const SecretBytes tail = local_pad_tail(pad);
  auto keys = IntegrityKeys::derive(tail.span());
  ASSERT_TRUE(keys);
  // One row per filenameMode value: the kind it must produce, whether a reserved range is passed,
  // and whether the output name shows the original name.
  struct Mode {
    std::optional<std::string> mode;
    std::string kind;
    bool range;
    bool plain_name;
  };
  // The padded, mixed-case row shows that the mode is trimmed and compared without regard to case.
  // An absent mode and an empty one both give OCV2.
  const Mode modes[] = {
      {"ocv3", "OCV3", false, false},          {"  OCV3_Plain_Name ", "OCV3", false, true},
      {"otp1_plain_name", "OTP1", true, true}, {"ocv2", "OCV2", true, false},
      {std::nullopt, "OCV2", true, false},     {"", "OCV2", true, false},
  };
  const std::string name = "quarterly-report_2024.txt";
  int i = 0;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode.value_or("(absent)"));
    // Size and seed differ per row, from 3000 bytes with seed 10 to 8000 with seed 15, so output
    // mixed up between rows would not pass. Both use i before it is incremented below.
    const std::size_t size = 3000 + 1000 * static_cast<std::size_t>(i);
    const auto seed = static_cast<std::uint32_t>(i + 10);
    const fs::path file = plaintext("in" + std::to_string(i), name, size, seed);
    const fs::path out = location("enc" + std::to_string(i));
    const fs::path back = location("dec" + std::to_string(i));
    ++i;

    InvokeJson args = {{"filePath", file.string()}, {"outPath", out.string()}};
    if (m.mode) args["filenameMode"] = *m.mode;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // The OCV3 rows send no offsets, and start and end stay 0, which is also what their reply must
    // report.
    if (m.range) {
      std::tie(start, end) = reserve(file);
      args["startOffset"] = start;
      args["endOffset"] = end;
    }
    InvokeResult enc = call("encrypt_with_reservation", args);
    ASSERT_TRUE(enc.ok) << enc.err.value_or("");
    const fs::path encrypted = (*enc.ok)["output_path"].get<std::string>();
    EXPECT_EQ(encrypted.parent_path(), out);
    EXPECT_EQ(encrypted.extension(), ".orvx");
    if (m.plain_name) {
      EXPECT_EQ(encrypted.filename(), name + ".orvx");
    }
    // The output folder is new for each row, so exactly one name in it also shows that no
    // temporary file was left behind.
    EXPECT_EQ(test::folder_names(out), (std::set<std::string>{encrypted.filename().string()}));
    EXPECT_EQ(ok_text(enc), encrypt_reply(file.string(), encrypted.string(), size, start, end, pad.uid_hex,
                                          pad.key_path, pad.log_path));

    // What the header tells, by kind.
    const auto bytes = slurp(encrypted);
    std::string expected_header;
    if (m.kind == "OCV3") {
      // For OCV3 the expected values come from opening the header with the derived keys. The
      // reported range is the 64 bytes at the slice offset, whatever the file size.
      auto info = open_ocv3_header(**keys, encrypted, std::nullopt);
      ASSERT_TRUE(info) << info.error();
      expected_header = header_reply("OCV3", pad.uid_hex, info->file_object_id, size, info->header.slice_offset,
                                     info->header.slice_offset + 64);
    } else if (m.kind == "OCV2") {
      // OCV2 reports the range as 0 to size, not the reserved offsets, and its file id is read
      // straight from byte 32. The file is 280 bytes longer than the plaintext: the 6000-byte row
      // gives 6280.
      expected_header = header_reply("OCV2", pad.uid_hex, get_u64le(bytes, 32), size, 0, size);
      EXPECT_EQ(bytes.size(), size + 280);
    } else {
      // OTP1 has no file id, so the reply carries null. The file stores the start plus 128 at byte
      // 24, while the reply gives the start as it was reserved.
      expected_header = header_reply("OTP1", pad.uid_hex, std::nullopt, size, start, end);
      EXPECT_EQ(get_u64le(bytes, 24), start + 128);
    }
    EXPECT_EQ(ok_text(call("parse_encrypted_header", {{"path", encrypted.string()}})), expected_header);

    InvokeResult dec = call("decrypt_encrypted_file", {{"filePath", encrypted.string()}, {"outPath", back.string()}});
    // The original name must come back for every row, including those whose encrypted file name is
    // not checked against it.
    EXPECT_EQ(ok_text(dec), decrypt_reply(encrypted.string(), (back / name).string(), m.kind, pad.uid_hex, size));
    EXPECT_EQ(slurp(back / name), known_bytes(size, seed));
    EXPECT_EQ(test::folder_names(back), (std::set<std::string>{name}));
  }
  EXPECT_EQ(runner_.finish(), 0);
}

// Two key drives on folders standing for volumes.
class TwoDrives : public test::RunnerTest {
 protected:
  // Folder a is made up front, but its key file is only written midway through the test, so b is
  // the only key drive at first.
  TwoDrives() : test::RunnerTest({"a", "b"}) { fs::create_directories(volume("a")); }

  // Drives are changed directly on disk, so each change needs a scan before the next command
  // relies on it.
  InvokeResult scan() { return call("dongle_scan_now"); }
};

TEST_F(TwoDrives, AFileOfTheSecondPadDecryptsWhileTheFirstPadsKeysAreInstalled) {
  const auto b = test::make_key_drive(dir_ / "volumes", "b", 0x50, 2);
  const std::string b_uid = hex16(b.record.key_uid);
  ASSERT_TRUE(scan().ok);
  fs::create_directories(dir_ / "in");
  const fs::path file = dir_ / "in" / "ledger.txt";
  spit(file, known_bytes(700, 8));
  const fs::path out = location("out");
  std::vector<fs::path> files;
  for (const char* mode : {"ocv3", "ocv2", "otp1_plain_name"}) {
    // A fresh range is reserved for each file, as a reservation serves one encryption. The ocv3
    // call gets offsets here too, unlike in the test above.
    InvokeResult reserved = call("reserve_pad_for_file", {{"filePath", file.string()}});
    ASSERT_TRUE(reserved.ok) << reserved.err.value_or("");
    InvokeResult r = call("encrypt_with_reservation", {{"filePath", file.string()},
                                                       {"outPath", out.string()},
                                                       {"filenameMode", mode},
                                                       {"startOffset", (*reserved.ok)["start_offset"]},
                                                       {"endOffset", (*reserved.ok)["end_offset"]}});
    ASSERT_TRUE(r.ok) << mode << ": " << r.err.value_or("");
    EXPECT_EQ((*r.ok)["key_uid_hex"], b_uid);
    files.emplace_back((*r.ok)["output_path"].get<std::string>());
  }

  // Drive a comes first now: its keys are installed by the scan, and it is the MASTER.
  const auto a = test::make_key_drive(dir_ / "volumes", "a", 0x30, 1);
  ASSERT_TRUE(scan().ok);
  InvokeResult a_file = call("encrypt_with_reservation",
                             {{"filePath", file.string()}, {"outPath", out.string()}, {"filenameMode", "ocv3"}});
  ASSERT_TRUE(a_file.ok) << a_file.err.value_or("");
  // Confirms that a has taken over as the encrypting pad; without this, the decryptions below
  // would not show that b's files open while a's keys are installed.
  EXPECT_EQ((*a_file.ok)["key_uid_hex"], hex16(a.record.key_uid));

  const fs::path back = location("back");
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    InvokeResult dec = call("decrypt_encrypted_file", {{"filePath", f.string()}, {"outPath", back.string()}});
    ASSERT_TRUE(dec.ok) << dec.err.value_or("");
    EXPECT_EQ((*dec.ok)["key_uid_hex"], b_uid);
    EXPECT_EQ((*dec.ok)["output_path"], (back / "ledger.txt").string());
    EXPECT_EQ(slurp(back / "ledger.txt"), known_bytes(700, 8));
    // All three files decrypt to the same name. Removing the output each time means the next
    // comparison reads a new file, not one left from the previous round.
    fs::remove(back / "ledger.txt");
    // Here the path is passed as filePath, where the round-trip test passes it as path; the
    // command accepts both.
    InvokeResult header = call("parse_encrypted_header", {{"filePath", f.string()}});
    ASSERT_TRUE(header.ok) << header.err.value_or("");
    EXPECT_EQ((*header.ok)["uid_matches"], true);
    EXPECT_EQ((*header.ok)["file_size"], 700);
  }

  // A SLAVE copy of the second pad alone serves as well.
  fs::remove(a.record.key_path);
  // The same uid and seed 2 give the same pad bytes as the MASTER copy, so files encrypted with
  // that one can still be opened; only the role differs. a's key file is removed first, so nothing
  // but the SLAVE can serve.
  test::make_key_drive(dir_ / "volumes", "b", 0x50, 2, kRoleSlave);
  ASSERT_TRUE(scan().ok);
  InvokeResult slave = call("decrypt_encrypted_file", {{"filePath", files[1].string()}, {"outPath", back.string()}});
  ASSERT_TRUE(slave.ok) << slave.err.value_or("");
  EXPECT_EQ((*slave.ok)["ok"], true);
  EXPECT_EQ(slurp(back / "ledger.txt"), known_bytes(700, 8));
  EXPECT_EQ(runner_.finish(), 0);
}

}  // namespace
}  // namespace qs
