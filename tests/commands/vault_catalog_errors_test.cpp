// The catalogue commands' refusals and soft replies, through the real runner.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "key_pad/pad_fixture.hpp"
#include "runner_fixture.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::InvokeJson;
using test::InvokeResult;
using test::ok_text;
using test::quoted;

// The arguments are raw JSON text, so a case can send wrong types, missing fields or values out of
// range just as they would arrive.
struct CatalogErrorCase {
  const char* cmd;
  std::string args;  // JSON text
  std::string want;  // the reply's JSON text when ok, else the error text
  bool ok = false;
};

// The static helpers build JSON text only and touch neither disk nor runner; `check` and
// `vault_list` talk to the fixture's runner.
class VaultCatalogErrors : public test::RunnerTest {
 protected:
  // The cases run in order against one runner, so a case that changed the catalogue would affect
  // those after it. A failed expectation names its command and arguments and the loop goes on.
  void check(const std::vector<CatalogErrorCase>& cases) {
    for (const auto& c : cases) {
      InvokeResult r = call_text(c.cmd, c.args);
      EXPECT_EQ(c.ok ? ok_text(r) : err_text(r), c.want) << c.cmd << " " << c.args;
    }
  }

  // A location object as the page sends it.
  static std::string loc(const std::string& locator, int kind = 0, bool active = true) {
    // The locator goes through `quoted`, so backslashes, tabs and a NUL inside a path reach the
    // runner as JSON escapes. The display name is "D" throughout, which the expected replies below
    // rely on.
    return R"({"kind":)" + std::to_string(kind) + R"(,"locator":)" + quoted(locator) +
           R"(,"display_name":"D","active":)" + (active ? "true" : "false") + "}";
  }
  // Takes location objects already in JSON form, as `loc` returns them, and joins them unchanged;
  // an empty list gives "locations":[].
  static std::string create_args(const std::vector<std::string>& locations, const std::string& name = "V") {
    std::string list;
    for (const auto& l : locations) list += (list.empty() ? "" : ",") + l;
    return R"({"req":{"name":)" + quoted(name) + R"(,"locations":[)" + list + "]}}";
  }
  std::string vault_list() { return ok_text(call("list_vaults_cmd")); }
};

TEST_F(VaultCatalogErrors, WithoutAKeyDrive) {
  const std::string no_master = "no MASTER key dongle available";
  // The lists answer with an empty array when no key drive is there, while the changing commands
  // fail. The drive is looked for before the parameters: rename_vault_cmd with "{}" reports the
  // drive and not the missing vaultId. The argument types come earlier still: 70000 is above the
  // 65535 a u16 holds and 300 above the 255 of a u8, so both are refused without mention of a
  // drive.
  check({
      {"list_vaults_cmd", "{}", "[]", true},
      {"list_vaults_cmd", R"({"extra": 1})", "[]", true},
      {"list_locations_cmd", "{}", "[]", true},
      {"create_vault_cmd", create_args({}), no_master},
      {"rename_vault_cmd", "{}", no_master},
      {"delete_vault_cmd", "{}", no_master},
      {"add_vault_locations_cmd", R"({"locations": []})", no_master},
      {"delete_vault_location_cmd", "{}", no_master},
      // The bridge refuses before any body runs.
      {"create_vault_cmd", "{}", "command create_vault_cmd missing required key req"},
      {"add_vault_locations_cmd", "{}", "command add_vault_locations_cmd missing required key locations"},
      {"delete_vault_location_cmd", R"({"targetId": 70000})",
       "invalid args `targetId` for command `delete_vault_location_cmd`: invalid value: integer `70000`, expected "
       "u16"},
      {"rename_vault_cmd", R"({"vaultId": "7"})",
       R"(invalid args `vaultId` for command `rename_vault_cmd`: invalid type: string "7", expected u64)"},
      {"create_vault_cmd",
       R"({"req": {"name": "V", "locations": [{"kind": 300, "locator": "/a", "display_name": "D", "active": true}]}})",
       "invalid args `req` for command `create_vault_cmd`: invalid value: integer `300`, expected u8"},
      {"create_vault_cmd",
       R"({"req": {"name": "V", "locations": [{"kind": 0, "locator": "/a", "display_name": "D"}]}})",
       "invalid args `req` for command `create_vault_cmd`: missing field `active`"},
  });
}

TEST_F(VaultCatalogErrors, RefusedLocationsChangeNothing) {
  enable_local_pad();
  const fs::path a = location("a");
  // An ASSERT, because the cases below need vault 1 to exist with `a` as its location.
  ASSERT_TRUE(call_text("create_vault_cmd", create_args({loc(a.string())})).ok);
  // The text includes `updated_unix`, so the later comparison would also notice a change of the
  // vault's time, not just of its name or number of locations.
  const std::string before = vault_list();
  // A folder the create call made inside vault 1, used as a location that lies within an existing
  // vault.
  const fs::path inside = vault_folder(a, 1) / "n";
  const std::string vault_tree = "Vaults cannot be created inside existing vaults.";
  const std::string empty = "location locator is empty";
  // The message quotes the trimmed path: "  ./here " is reported as './here'.
  auto not_absolute = [](const std::string& l) { return "location locator is not an absolute path: '" + l + "'"; };
  // The helper makes this folder, so it is a good location. Paired with a bad second entry it
  // shows that all entries are checked before any folder is made.
  const std::string fresh = location("fresh").string();
  // The ".SYS" path shows that vault folders are recognised by name alone, whatever the case and
  // even where nothing exists. The NUL case passes the length 7 because a plain literal would end
  // at "/tmp". An empty list of locations counts as a missing parameter when adding, though
  // creating accepts one. The path of `a` with a slash at its end is the same location as `a`, and
  // the error shows it without the slash. Vault 9 is refused only in the catalogue, after its
  // location passed the checks.
  check({
      {"create_vault_cmd", create_args({loc(fresh), loc(fresh, 7)}), "invalid location kind 7"},
      {"create_vault_cmd", create_args({loc(inside.string())}), vault_tree},
      {"create_vault_cmd", create_args({loc((a / "orvune").string())}), vault_tree},
      {"create_vault_cmd", create_args({loc("/x/.SYS/y")}), vault_tree},
      {"create_vault_cmd", create_args({loc(fresh), loc("")}), empty},
      {"create_vault_cmd", create_args({loc(" \t ")}), empty},
      {"create_vault_cmd", create_args({loc("relative/dir")}), not_absolute("relative/dir")},
      {"create_vault_cmd", create_args({loc("  ./here ")}), not_absolute("./here")},
      {"create_vault_cmd", create_args({loc("C:\\Vaults")}), not_absolute("C:\\Vaults")},
      {"create_vault_cmd", create_args({loc(std::string("/tmp\0/x", 7))}), "location locator contains NUL"},
      {"add_vault_locations_cmd", R"({"vaultId": 1, "locations": []})", "missing parameter: locations"},
      {"add_vault_locations_cmd", R"({"locations": [)" + loc(fresh) + "]}", "missing parameter: vaultId"},
      {"add_vault_locations_cmd", R"({"vaultId": 1, "locations": [)" + loc("rel") + "]}", not_absolute("rel")},
      {"add_vault_locations_cmd", R"({"vaultId": 1, "locations": [)" + loc(fresh, 5) + "]}", "invalid location kind 5"},
      {"add_vault_locations_cmd", R"({"vaultId": 1, "locations": [)" + loc(inside.string()) + "]}", vault_tree},
      {"add_vault_locations_cmd", R"({"vaultId": 1, "locations": [)" + loc(a.string() + "/") + "]}",
       "add locations: location already exists for this vault: " + a.string()},
      {"add_vault_locations_cmd", R"({"vaultId": 9, "locations": [)" + loc(fresh) + "]}",
       "add locations: vault id not found in VDIR"},
  });
  EXPECT_EQ(vault_list(), before);
  // `fresh` took part in several refused calls, so even one folder made too early would show here.
  EXPECT_TRUE(fs::is_empty(fresh));
  // Nothing was made relative to the runner's working folder.
  EXPECT_FALSE(fs::exists("relative"));
  EXPECT_FALSE(fs::exists("rel"));
}

TEST_F(VaultCatalogErrors, ArgumentsAndCatalogueRefusals) {
  enable_local_pad();
  const fs::path a = location("a");
  ASSERT_TRUE(call_text("create_vault_cmd", create_args({loc(a.string())})).ok);
  // A null counts as absent, and vault_id is not accepted for vaultId. `locationLocator` works as
  // a second name for `locator`, but a `locator` that is present decides even when blank: the case
  // with both asks for a targetId and never looks up "/x". A failed lookup says whether it went by
  // locator or by id. Listing the unknown vault 9 is the one case here that succeeds, with an
  // empty list.
  check({
      {"rename_vault_cmd", "{}", "missing parameter: vaultId"},
      {"rename_vault_cmd", R"({"vault_id": 1, "newName": "x"})", "missing parameter: vaultId"},
      {"rename_vault_cmd", R"({"vaultId": 1})", "missing parameter: newName"},
      {"rename_vault_cmd", R"({"vaultId": 1, "newName": null})", "missing parameter: newName"},
      {"rename_vault_cmd", R"({"vaultId": 1, "newName": " \t"})", "rename vault: vault name must not be empty"},
      {"rename_vault_cmd", R"({"vaultId": 9, "newName": "x"})", "rename vault: vault id not found in VDIR"},
      {"delete_vault_cmd", R"({"vaultId": null})", "missing parameter: vaultId"},
      {"delete_vault_cmd", R"({"vaultId": 9})", "delete vault from VDIR: vault id not found in VDIR"},
      {"list_locations_cmd", "{}", "missing parameter: vaultId"},
      {"list_locations_cmd", R"({"vaultId": 9})", "[]", true},
      {"delete_vault_location_cmd", R"({"locator": "/x"})", "missing parameter: vaultId"},
      {"delete_vault_location_cmd", R"({"vaultId": 1})", "missing parameter: targetId (or provide locator)"},
      {"delete_vault_location_cmd", R"({"vaultId": 1, "locator": "  ", "locationLocator": "/x"})",
       "missing parameter: targetId (or provide locator)"},
      {"delete_vault_location_cmd", R"({"vaultId": 1, "locationLocator": "/nope"})",
       "delete location from VDIR (by locator): location not found in VDIR"},
      {"delete_vault_location_cmd", R"({"vaultId": 1, "targetId": 9})",
       "delete location from VDIR: location not found in VDIR"},
  });
}

TEST_F(VaultCatalogErrors, NamesAreKeptAsSent) {
  enable_local_pad();
  // Creation takes an empty name although rename_vault_cmd refuses one that is blank, so the two
  // commands do not share that rule.
  InvokeResult blank = call_text("create_vault_cmd", create_args({}, ""));
  ASSERT_TRUE(blank.ok) << err_text(blank);
  EXPECT_EQ((*blank.ok)["name"], "");
  EXPECT_EQ((*blank.ok)["storage_count"], 0);
  InvokeResult spaced = call_text("create_vault_cmd", create_args({}, "  two  words "));
  ASSERT_TRUE(spaced.ok);
  // Names keep their outer and double blanks, unlike locators, which are trimmed.
  EXPECT_EQ((*spaced.ok)["name"], "  two  words ");
}

TEST_F(VaultCatalogErrors, SoftRepliesOfFolderRemoval) {
  enable_local_pad();
  const fs::path a = location("a");
  const fs::path gone = location("gone");
  const fs::path blocked = location("blocked");
  // The target ids follow from this order: `a` gets 1 and `gone` gets 2. The removal by id below
  // depends on it.
  ASSERT_TRUE(call_text("create_vault_cmd", create_args({loc(a.string()), loc(gone.string(), 1)})).ok);

  // A location whose "orvune" is a file: its folders cannot be made, and its
  // removal reports what it met.
  test::spit(blocked / "orvune", std::vector<std::uint8_t>{1});
  // The location is taken into the catalogue even though its folders cannot be made, so the call
  // succeeds and there is something to delete next.
  ASSERT_TRUE(
      call_text("add_vault_locations_cmd", R"({"vaultId": 1, "locations": [)" + loc(blocked.string(), 3, false) + "]}")
          .ok);
  InvokeResult r =
      call_text("delete_vault_location_cmd", R"({"vaultId": 1, "locator": )" + quoted(blocked.string()) + "}");
  // Listing a directory that is really a file fails with ENOTDIR, and the system's own text for it
  // ends the message.
  const std::string read_dir = "read_dir '" + (blocked / "orvune").string() + "': " + errno_text(ENOTDIR);
  // The reply stays ok because the catalogue entry is gone; the trouble on disk is told in
  // `message`, for display, and again in `fs_errors` as a bare list. Nothing was removed, so
  // `removed_dirs` is empty.
  EXPECT_EQ(ok_text(r), R"({"ok":true,"message":"Filesystem errors while deleting encrypted mirror: )" + read_dir +
                            R"(","locator":)" + quoted(blocked.string()) +
                            R"(,"display_name":"D","kind":3,"was_active":false,"removed_dirs":[],"fs_errors":[)" +
                            quoted(read_dir) + "]}");

  // Blanks as the locator: the target id decides; removal that succeeds says nothing.
  InvokeResult by_id = call_text("delete_vault_location_cmd", R"({"vaultId": 1, "locator": "   ", "targetId": 1})");
  // Here a blank locator falls through to the target id, and id 1 is `a`. Its vault folder goes
  // first and then "orvune", which holds nothing more.
  EXPECT_EQ(ok_text(by_id), R"({"ok":true,"message":null,"locator":)" + quoted(a.string()) +
                                R"(,"display_name":"D","kind":0,"was_active":true,"removed_dirs":[)" +
                                quoted(vault_folder(a, 1).string()) + "," + quoted((a / "orvune").string()) +
                                R"(],"fs_errors":[]})");

  // A location whose drive went away.
  fs::remove_all(gone);
  // One location is left to count: of the three, `blocked` and `a` were deleted above, which
  // leaves `gone`.
  InvokeResult deleted = call_text("delete_vault_cmd", R"({"vaultId": 1})");
  const std::string offline = "location offline or unreachable: " + gone.string();
  // An unreachable location does not stop the deletion. It is named in `message` and `fs_errors`,
  // and the vault still counts as deleted.
  EXPECT_EQ(ok_text(deleted), R"({"ok":true,"message":"Some encrypted folders could not be deleted automatically: )" +
                                  offline + R"(","vault_id":1,"vault_name":"V","deleted_location_count":1,)" +
                                  R"("removed_dirs":[],"fs_errors":[)" + quoted(offline) + "]}");
  // The vault is out of the catalogue although its last folders could not be reached, so no second
  // attempt can be made through its id.
  EXPECT_EQ(vault_list(), "[]");
}

}  // namespace
}  // namespace qs
