// A vault of the legacy layout decrypted through the real runner: every
// object is decrypted as a loose file would be, so it takes that decryption's
// name and texts: a file of its name in the destination is replaced, a
// folder there is refused, an object of a key no drive carries asks for the
// key drive; and two objects whose names come out the same both stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/le_bytes.hpp"
#include "commands/runner_fixture.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "support/pad_keys.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_ops/import_test_support.hpp"
#include "vault_ops/legacy_layout.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::files_under;
using test::InvokeResult;
using test::slurp;
using test::spit;

class LegacyRunner : public test::VaultRunner {
 protected:
  LegacyRunner() {
    for (const fs::path& loc : {a_, b_}) {
      fs::remove_all(node_folder(vault_folder(loc, v_)));
      fs::create_directories(legacy_object_folder(vault_folder(loc, v_)));
    }
  }

  fs::path objects_at(const fs::path& loc) const { return legacy_object_folder(vault_folder(loc, v_)); }

  // An object file of the vault at the vault's root, at both locations, for
  // a plaintext file of that name; its id.
  std::uint64_t object(const std::string& name, const std::vector<std::uint8_t>& content, bool ocv2 = false,
                       const KeyUid& key_uid = test::test_uid()) {
    const fs::path input = dir_ / "in" / name;
    fs::create_directories(input.parent_path());
    spit(input, content);
    auto out = ocv2 ? encrypt_ocv2_file(*keys_, test::key_at(key_path()), input, objects_at(a_), key_uid, 128 + 64,
                                        content.size(), v_, 0)
                    : encrypt_ocv3_file(*keys_, test::key_at(key_path()), input, objects_at(a_), key_uid, v_, 0);
    EXPECT_TRUE(out) << out.error();
    if (!out) return 0;
    fs::copy_file(*out, objects_at(b_) / out->filename());
    return get_u64le(slurp(*out), 32);
  }
};

TEST_F(LegacyRunner, ObjectsDecryptAsLooseFilesWithTheirNamesAndTexts) {
  const fs::path dest = dir_ / "dest";
  fs::create_directories(dest / "blocked.txt");
  spit(dest / "report.pdf", test::bytes_of("an older report"));

  const auto report = test::random_bytes(3 << 20);  // three chunks
  const auto notes = test::random_bytes(900);
  const auto same = test::bytes_of("same"), same_dotted = test::bytes_of("same, with a dot after it");
  const std::uint64_t report_id = object("report.pdf", report);
  const std::uint64_t notes_id = object("notes", notes, true);
  const std::map<std::uint64_t, std::vector<std::uint8_t>> content = {
      {report_id, report},
      {notes_id, notes},
      {object("same.txt", same), same},
      {object("same.txt.", same_dotted), same_dotted},
  };
  std::map<std::string, std::vector<std::uint8_t>> content_of;
  for (const auto& [id, bytes] : content) content_of[test::hex_id(id)] = bytes;
  const std::uint64_t stranger = object("stranger.txt", test::bytes_of("of another key"), false, test::test_uid(0x40));
  const std::uint64_t blocked = object("blocked.txt", test::bytes_of("a folder has its name"));
  std::vector<std::string> ids = {test::hex_id(stranger), test::hex_id(blocked)};
  for (const auto& [id, bytes] : content) ids.push_back(test::hex_id(id));

  for (int run = 0; run < 2; ++run) {
    InvokeResult r = decrypt(ids, dest);
    ASSERT_TRUE(r.ok) << err_text(r);
    ASSERT_EQ(r.ok->size(), ids.size()) << r.ok->dump();
    std::map<std::string, std::string> outcome;
    std::map<std::string, std::string> names;
    for (const auto& e : *r.ok) {
      const std::string id = e["file_object_id_hex"].get<std::string>();
      if (!e["ok"].get<bool>()) {
        EXPECT_TRUE(e["output_path"].is_null()) << e.dump();
        outcome[id] = e["message"].get<std::string>();
        continue;
      }
      const fs::path written = e["output_path"].get<std::string>();
      EXPECT_EQ(written.parent_path(), dest) << e.dump();
      names[id] = written.filename().string();
      EXPECT_EQ(slurp(written), content_of[id]) << e.dump();
    }
    EXPECT_EQ(outcome, (std::map<std::string, std::string>{
                           {test::hex_id(stranger), "Please insert a valid key dongle."},
                           {test::hex_id(blocked), "Decrypt failed: finalize output rename: output path '" +
                                                       (dest / "blocked.txt").string() + "': a folder stands there"},
                       }))
        << "run " << run;
    // "same.txt" and "same.txt." come out under one name: the object
    // decrypted first (the lower id) takes it, the other the next one.
    std::vector<std::string> same_ids;
    for (const auto& [id, bytes] : content)
      if (bytes == same || bytes == same_dotted) same_ids.push_back(test::hex_id(id));
    ASSERT_EQ(same_ids.size(), 2u);
    EXPECT_EQ(names, (std::map<std::string, std::string>{{test::hex_id(report_id), "report.pdf"},
                                                         {test::hex_id(notes_id), "notes.bin"},
                                                         {same_ids[0], "same.txt"},
                                                         {same_ids[1], "same (1).txt"}}))
        << "run " << run;
    EXPECT_EQ(files_under(dest), (std::vector<fs::path>{"notes.bin", "report.pdf", "same (1).txt", "same.txt"}))
        << "run " << run;
  }
}

}  // namespace
}  // namespace qs
