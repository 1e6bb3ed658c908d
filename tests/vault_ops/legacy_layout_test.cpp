// The legacy layout: OCV3 and OCV2 objects in <vault>/d of a vault whose
// primary has no node files, opened with the keys of the drive's logical tail
// (its pad is encrypted, so the raw last bytes of the key file would open
// nothing); each file decrypted only when every copy verifies in full and
// agrees with the primary's; a primary without any n folder; and the
// display-name rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/le_bytes.hpp"
#include "commands/runner_fixture.hpp"
#include "formats/name_token.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "support/pad_keys.hpp"
#include "vault_ops/import_test_support.hpp"
#include "vault_ops/legacy_layout.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::files_under;
using test::slurp;
using test::spit;

// Builds a vault at two locations, clears its node folders, and writes encrypted objects straight
// into the legacy folders d_a and d_b. SetUp must run first, because the helpers rely on vault,
// d_a and d_b. Objects are made at a, the primary, then mirrored with copy_to_b, so a test gets a
// missing, differing or damaged copy by skipping, replacing or flipping one. Requests then go
// through reply, and the tests compare its entries with the files written under dest.
class LegacyLayout : public test::VaultOpsTest {
 protected:
  fs::path a = location("a"), b = location("b");
  std::uint64_t vault = 0;
  fs::path dest = dir_ / "dest";
  fs::path d_a, d_b;
  // Optional because it is built from the app's secrets in SetUp, not along with the other
  // members.
  std::optional<test::PadKeysScope> scope;

  void SetUp() override {
    scope.emplace(app_->services().secrets);
    // The key file has to be in place before the rescan, and the rescan before create_vault, so
    // that the vault is created with this key.
    key_ = test::write_key_file(key_path(), {.form = test::PadForm::Encrypted});
    rescan();
    vault = create_vault({a, b});
    ASSERT_NE(vault, 0u);
    for (const fs::path& loc : {a, b}) fs::remove_all(node_folder(vault_folder(loc, vault)));
    d_a = legacy_object_folder(vault_folder(a, vault));
    d_b = legacy_object_folder(vault_folder(b, vault));
    fs::create_directories(d_a);
    fs::create_directories(d_b);
  }

  // A loose file of this key written into the folder as an object of
  // `owner`, below `parent`; its path.
  fs::path ocv3(const std::string& name, std::vector<std::uint8_t> content, std::uint64_t parent,
                const fs::path& folder, std::optional<std::uint64_t> owner = std::nullopt) {
    // The input's file name is the name that decryption later gives back. Inputs stay under "in",
    // apart from dest, so they never show up in a listing of dest.
    const fs::path input = dir_ / "in" / name;
    fs::create_directories(input.parent_path());
    spit(input, content);
    auto out = encrypt_ocv3_file(keys(), test::key_at(key_path()), input, folder, test::test_uid(),
                                 owner.value_or(vault), parent);
    // EXPECT rather than ASSERT, since a function that returns a value can't use ASSERT. After a
    // failure the caller gets an empty path.
    EXPECT_TRUE(out) << out.error();
    return out.value_or(fs::path());
  }
  fs::path ocv2(const std::string& name, std::vector<std::uint8_t> content, std::uint64_t parent) {
    const fs::path input = dir_ / "in" / name;
    fs::create_directories(input.parent_path());
    spit(input, content);
    auto out = encrypt_ocv2_file(keys(), test::key_at(key_path()), input, d_a, test::test_uid(), 128 + 100,
                                 content.size(), vault, parent);
    EXPECT_TRUE(out) << out.error();
    return out.value_or(fs::path());
  }
  // A folder object: an OCV3 prefix and header with the folder mark, no payload.
  fs::path folder_object(std::uint64_t id, std::uint64_t parent, const std::string& name) {
    // The token ties the file name to the header: its text names the file, and the digest of its
    // bytes goes into binding_hash.
    auto token = make_name_token(keys(), test::test_uid(), vault, name);
    HeaderV3 h;
    h.key_uid = test::test_uid();
    h.file_object_id = id;
    h.header_reserved = parent;
    h.reserved_1[0] = 1;
    h.binding_hash = name_token_digest(token->bytes);
    // The name must fit in h.name, as std::copy writes without a bound.
    h.name_len = static_cast<std::uint16_t>(name.size());
    std::copy(name.begin(), name.end(), h.name.begin());
    // The header is sealed with the key uid, vault and id as associated data, so the prefix below
    // has to carry the same three values.
    auto block = seal_header_v3(h, keys(), header_aad(test::test_uid(), vault, id, kAadKindV3));
    FilePrefix p{kMagicOcv3, kFilePrefixVersion, {}, test::test_uid(), vault, id};
    const auto prefix = build_file_prefix(p);
    std::vector<std::uint8_t> bytes(prefix.begin(), prefix.end());
    bytes.insert(bytes.end(), block->begin(), block->end());
    const fs::path path = d_a / (token->text + ".orvx");
    spit(path, bytes);
    return path;
  }
  // Reads the id from bytes 32 to 39, little-endian, because the encrypt calls return only a path.
  // It still works on an object flipped at byte 100.
  static std::uint64_t id_of(const fs::path& object) {
    const auto bytes = slurp(object);
    return get_u64le(bytes, 32);
  }
  // Keeps the file name, by which the copies are matched. Copy before flipping the original if b
  // is to stay good.
  void copy_to_b(const fs::path& object) { fs::copy_file(object, d_b / object.filename()); }
  static std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }
  // Toggles the lowest bit, so the byte surely changes while the length stays the same. The offset
  // must lie within the file.
  static void flip(const fs::path& p, std::size_t at) {
    auto bytes = slurp(p);
    bytes[at] ^= 1;
    spit(p, bytes);
  }
};

TEST_F(LegacyLayout, EveryCopyIsCheckedBeforeAFileIsDecrypted) {
  const std::uint64_t docs = 0xd0c5;
  copy_to_b(folder_object(docs, 0, "Docs"));
  const auto a_txt = text("the a file");
  copy_to_b(ocv3("a.txt", a_txt, docs, d_a));
  const fs::path b_obj = ocv2("b", text("no copy at b"), 0);
  const fs::path c_obj = ocv3("c.txt", text("c at a"), docs, d_a);
  // Encrypted separately in another folder, then stored under the name of a's object. This copy is
  // intact in itself and only its content differs, hence a mismatch and not a failed check.
  fs::copy_file(ocv3("c.txt", text("c at b, longer"), docs, dir_ / "elsewhere"), d_b / c_obj.filename());
  const fs::path d_obj = ocv2("d.txt", text("damaged at b"), 0);
  copy_to_b(d_obj);
  flip(d_b / d_obj.filename(), 250);
  const fs::path e_obj = ocv3("e.txt", std::vector<std::uint8_t>(5000, 7), docs, d_a);
  copy_to_b(e_obj);
  flip(d_b / e_obj.filename(), 400);
  const fs::path f_obj = ocv3("f.txt", text("damaged at a"), 0, d_a);
  copy_to_b(f_obj);
  // Damages only the primary after the good copy went to b. The expected message shows that a good
  // mirror copy doesn't stand in for a failing primary here.
  flip(f_obj, 320);
  const auto notes = text("plain notes");
  const fs::path n_obj = ocv2("notes", notes, 0);
  copy_to_b(n_obj);
  const fs::path other = ocv3("other.txt", text("another vault's"), 0, d_a, vault + 1);
  spit(d_a / "junk.orvx", std::vector<std::uint8_t>(300, 'O'));  // no format: left out without a word
  const fs::path broken = ocv3("broken.txt", text("its header is damaged"), 0, d_a);
  // Byte 100 falls in the sealed header, so the object can't be indexed at all; byte 320 of f.txt
  // hits the payload, which is found out only on decryption.
  flip(broken, 100);

  // A vault the tree has shown once (which makes n) still reads its d.
  EXPECT_EQ(reply("get_vault_tree", {{"vaultId", vault}}).dump(), "[]");
  ASSERT_TRUE(fs::is_directory(node_folder(vault_folder(a, vault))));

  // Capture starts after the tree call, so the log holds only what decryption writes.
  testing::internal::CaptureStderr();
  // Seven ids give nine entries: docs expands to a.txt, c.txt and e.txt, and the other six ids
  // give one each.
  Json r =
      reply("decrypt_vault_objects",
            {{"vaultId", vault},
             {"fileObjectIdsHex",
              {test::hex_id(docs), test::hex_id(id_of(b_obj)), test::hex_id(id_of(d_obj)), test::hex_id(id_of(f_obj)),
               test::hex_id(id_of(n_obj)), test::hex_id(id_of(other)), test::hex_id(id_of(broken))}},
             {"destPath", dest.string()}});
  const std::string log = testing::internal::GetCapturedStderr();
  // An exact match, so the other vault's object is also passed over without a line.
  EXPECT_EQ(log, "vault_fs_index: skipping '" + broken.string() +
                     "' due to error: decrypt header: SIV header decrypt (OCV3): aes-siv open failed\n");
  std::map<std::string, std::string> outcome;
  // An object that isn't found has no recovered name, so its entry is keyed by its hex id.
  for (const auto& e : r)
    outcome[e["display_name"].get<std::string>()] = e["ok"].get<bool>() ? "ok" : e["message"].get<std::string>();
  EXPECT_EQ(outcome, (std::map<std::string, std::string>{
                         {test::hex_id(id_of(other)), "Object not found in vault index"},
                         {test::hex_id(id_of(broken)), "Object not found in vault index"},
                         {"a.txt", "ok"},
                         {"b.bin", "Missing encrypted copy at location 'b'"},
                         {"c.txt", "Integrity mismatch across locations (b)."},
                         {"d.txt", "Integrity check failed at location 'b': integrity verification failed (HMAC)"},
                         {"e.txt",
                          "Integrity check failed at location 'b': payload decrypt failed (wrong "
                          "key/nonce/aad or tampered)"},
                         {"f.txt",
                          "Integrity check failed on primary location: payload decrypt failed (wrong "
                          "key/nonce/aad or tampered)"},
                         {"notes.bin", "ok"},
                     }));
  // No failed object leaves a file, not even a partial one.
  EXPECT_EQ(files_under(dest), (std::vector<fs::path>{"Docs/a.txt", "notes.bin"}));
  EXPECT_EQ(slurp(dest / "Docs/a.txt"), a_txt);
  EXPECT_EQ(slurp(dest / "notes.bin"), notes);

  // Again, after the file was changed there: decrypted as a loose file is,
  // it replaces the file of its name.
  spit(dest / "Docs/a.txt", text("changed since"));
  r = reply("decrypt_vault_objects",
            {{"vaultId", vault}, {"fileObjectIdsHex", {test::hex_id(docs)}}, {"destPath", dest.string()}});
  std::map<std::string, Json> written;
  // Kept as Json because c.txt and e.txt fail again in this run, and a failed entry has no path
  // string.
  for (const auto& e : r) written[e["display_name"].get<std::string>()] = e["output_path"];
  EXPECT_EQ(written["a.txt"], (dest / "Docs/a.txt").string()) << r.dump();
  EXPECT_EQ(slurp(dest / "Docs/a.txt"), a_txt);
  EXPECT_EQ(files_under(dest), (std::vector<fs::path>{"Docs/a.txt", "notes.bin"}));
}

// A legacy vault that nothing has shown yet has no n folder at all: its
// objects in d still decrypt, and reading them makes no n.
TEST_F(LegacyLayout, APrimaryWithoutANodeFolderStillDecrypts) {
  const auto content = text("never shown in a tree");
  const fs::path obj = ocv3("first.txt", content, 0, d_a);
  copy_to_b(obj);
  // No tree call comes first, as that would make the n folder.
  ASSERT_FALSE(fs::exists(node_folder(vault_folder(a, vault))));
  Json r = reply("decrypt_vault_objects",
                 {{"vaultId", vault}, {"fileObjectIdsHex", {test::hex_id(id_of(obj))}}, {"destPath", dest.string()}});
  ASSERT_EQ(r.size(), 1u) << r.dump();
  EXPECT_TRUE(r[0]["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r[0]["display_name"], "first.txt");
  EXPECT_EQ(slurp(dest / "first.txt"), content);
  EXPECT_FALSE(fs::exists(node_folder(vault_folder(a, vault))));
}

TEST(LegacyDisplayName, Rules) {
  // 300 bytes in all. The expected result keeps the extension and cuts the stem to 236, giving 240
  // bytes.
  const std::string long_txt = std::string(296, 'x') + ".txt";
  // The accented letter takes bytes 236 and 237, so the cut falls back to 235 and the result has
  // 239 bytes.
  const std::string split = std::string(235, 'y') + "\u00e9" + std::string(60, 'z') + ".txt";
  // The extension alone is 251 bytes with its dot, which leaves no room for a stem, so the name
  // comes from the id: 0xab as 16 hex digits, plus ".bin".
  const std::string long_ext = "a." + std::string(250, 'e');
  struct Case {
    std::string recovered;
    bool folder;
    std::string expected;
  };
  // Files without an extension gain ".bin", while folders gain none and lose a ".bin" of either
  // case. Both kinds of slash become "_". Spaces and dots are trimmed at the ends, so " ...hidden.
  // " becomes "hidden" and then "hidden.bin"; a name with nothing left becomes "file".
  const std::vector<Case> cases = {
      {"report.pdf", false, "report.pdf"},
      {"README", false, "README.bin"},
      {"README", true, "README"},
      {"archive.BIN", true, "archive"},
      {"a/b\\c", false, "a_b_c.bin"},
      {" ...hidden. ", false, "hidden.bin"},
      {"  ", false, "file.bin"},
      {"", true, "file"},
      {long_txt, false, std::string(236, 'x') + ".txt"},
      {split, false, std::string(235, 'y') + ".txt"},  // the 236th byte would split a character
      {long_ext, false, "00000000000000ab.bin"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(legacy_display_name(c.recovered, c.folder, 0xab), c.expected) << c.recovered.substr(0, 40);
}

}  // namespace
}  // namespace qs
