// A vault's whole life through the real runner, the local pad standing in as
// the MASTER drive and folders standing for its storage locations: created,
// listed, renamed, a location added and deleted, the vault deleted. Every
// reply is compared whole, as JSON text.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "key_pad/integrity_keys.hpp"
#include "key_pad/pad_fixture.hpp"
#include "runner_fixture.hpp"
#include "support/test_ids.hpp"
#include "vault/metadata/metadata_file.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {
namespace {

using test::uid_from_hex;

namespace fs = std::filesystem;
using test::InvokeJson;
using test::InvokeResult;
using test::ok_text;
using test::quoted;
using test::slurp;

// Whole seconds, the unit of the replies' `updated_unix`, so a time taken just before a call can
// equal the one in its reply.
std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The expected list entry in the exact key order of the reply. Both `requires_` flags are fixed at
// false, so it fits only vaults without a second factor or a PIN.
std::string entry_json(std::uint64_t id, const std::string& name, int storage_count, std::uint64_t updated) {
  return R"({"vault_id":)" + std::to_string(id) + R"(,"name":)" + quoted(name) + R"(,"storage_count":)" +
         std::to_string(storage_count) + R"(,"requires_pin":false,"requires_totp":false,"updated_unix":)" +
         std::to_string(updated) + "}";
}

// What the test expects of one location, apart from its time, which is passed separately because
// it is known only from a reply.
struct LocationRow {
  int target_id;
  int kind;
  int priority;
  bool active;
  std::string display_name;
  fs::path locator;
};

// `kind` indexes the name table directly, so it must lie between 0 and 4. `online` is fixed at
// true, which holds only while the location's folder exists.
std::string location_json(const LocationRow& r, std::uint64_t updated) {
  static const char* const kKindNames[] = {"Local", "ExternalDrive", "GoogleDrive", "Dropbox", "OneDrive"};
  return R"({"target_id":)" + std::to_string(r.target_id) + R"(,"kind":)" + std::to_string(r.kind) +
         R"(,"kind_name":")" + kKindNames[r.kind] + R"(","priority":)" + std::to_string(r.priority) + R"(,"active":)" +
         (r.active ? "true" : "false") + R"(,"display_name":)" + quoted(r.display_name) + R"(,"locator":)" +
         quoted(r.locator.string()) + R"(,"online":true,"updated_unix":)" + std::to_string(updated) + "}";
}

// Keeps the order given, because the order of removed folders is part of the reply; an empty list
// gives "[]".
std::string texts_json(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + quoted(paths[i].string());
  return out + "]";
}

// The time a reply carries at `pointer`, checked to lie within the call.
std::uint64_t time_within(const InvokeResult& r, const std::string& pointer, std::uint64_t before,
                          std::uint64_t after) {
  // The pointer can name an array element too: "/2/updated_unix" is the time of the third entry.
  const InvokeJson::json_pointer at(pointer);
  EXPECT_TRUE(r.ok && r.ok->contains(at)) << pointer << " in " << ok_text(r);
  // A missing time returns 0 rather than throwing, so the test goes on and the later text
  // comparison shows the whole reply.
  if (!r.ok || !r.ok->contains(at)) return 0;
  const auto t = r.ok->at(at).get<std::uint64_t>();
  EXPECT_GE(t, before) << pointer;
  EXPECT_LE(t, after) << pointer;
  return t;
}

class VaultCatalogCycle : public test::RunnerTest {};

TEST_F(VaultCatalogCycle, CreateListRenameRelocateDelete) {
  const test::LocalPad pad = enable_local_pad();
  const fs::path laptop = location("laptop");
  const fs::path external = location("external drive");
  const fs::path cloud = location("cloud");
  EXPECT_EQ(ok_text(call("list_vaults_cmd")), "[]");

  // Created: the active Local location comes first whatever the order sent.
  std::uint64_t before = now_unix();
  // The external drive is sent first, inactive and with blanks around its path, so the checks
  // below cover both the reordering and the trimming of locators.
  InvokeJson req = {
      {"name", "Family photos"},
      {"locations",
       {{{"kind", 1}, {"locator", "  " + external.string() + "\t"}, {"display_name", "External"}, {"active", false}},
        {{"kind", 0}, {"locator", laptop.string()}, {"display_name", "Laptop"}, {"active", true}}}}};
  InvokeResult created = call("create_vault_cmd", {{"req", req}});
  // `before` is taken ahead of the call and now_unix() runs after it, so the two enclose the
  // moment at which the vault was written.
  const std::uint64_t t_created = time_within(created, "/updated_unix", before, now_unix());
  EXPECT_EQ(ok_text(created), entry_json(1, "Family photos", 2, t_created));
  EXPECT_EQ(ok_text(call("list_vaults_cmd")), "[" + entry_json(1, "Family photos", 2, t_created) + "]");

  // Ids and priorities follow the sorted order and not the order sent: the laptop, sent second,
  // gets target id 1 and priority 0.
  const LocationRow laptop_row{1, 0, 0, true, "Laptop", laptop};
  const LocationRow external_row{2, 1, 1, false, "External", external};
  EXPECT_EQ(ok_text(call("list_locations_cmd", {{"vaultId", 1}})),
            "[" + location_json(laptop_row, t_created) + "," + location_json(external_row, t_created) + "]");

  // Both locations, the inactive one too, hold n, o, sys, the same root node
  // and metadata.dat, all under the local pad's own keys.
  const SecretBytes tail = local_pad_tail(pad);
  // Derived in the test from the pad's tail, so the files are decrypted independently of the
  // runner that wrote them.
  auto keys = IntegrityKeys::derive(tail.span());
  ASSERT_TRUE(keys);
  const KeyUid uid = uid_from_hex(pad.uid_hex);
  std::vector<std::uint8_t> root_node;
  for (const fs::path& loc : {laptop, external}) {
    const fs::path vault = vault_folder(loc, 1);
    for (const char* sub : {"n", "o", "sys"}) EXPECT_TRUE(fs::is_directory(vault / sub)) << vault / sub;
    const auto node = slurp(node_path(vault, kRootDirId));
    auto dir_node = decrypt_dir_node(**keys, uid, node);
    ASSERT_TRUE(dir_node) << dir_node.error();
    EXPECT_EQ(*dir_node, (DirNode{1, kRootDirId, 0, ""}));
    // The first location sets the reference and the second is compared with it. The bytes are
    // compared still encrypted, a stricter check than equal decoded nodes.
    if (root_node.empty()) root_node = node;
    EXPECT_EQ(node, root_node);

    auto meta = read_metadata_dat(metadata_path(loc, 1), tail.span());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->metadata.name, "Family photos");
    EXPECT_EQ(meta->metadata.key_uid, uid);
    // The locators are stored trimmed, and the priorities agree with those listed by the
    // catalogue.
    EXPECT_EQ(meta->metadata.locations,
              (std::vector<MetadataLocation>{{1, 0, 0, true, laptop.string(), "Laptop"},
                                             {2, 1, 1, false, external.string(), "External"}}));
  }

  // Renamed: the reply carries the metadata sync, and every copy follows.
  before = now_unix();
  // Only the vault's own time moves: the location rows compared after the next change still carry
  // `t_created`.
  InvokeResult renamed = call("rename_vault_cmd", {{"vaultId", 1}, {"newName", "Holidays"}});
  const std::uint64_t t_vault = time_within(renamed, "/vault/updated_unix", before, now_unix());
  EXPECT_EQ(ok_text(renamed), R"({"ok":true,"vault":)" + entry_json(1, "Holidays", 2, t_vault) +
                                  R"(,"metadata_sync":{"ok":true,"errors":[]}})");
  for (const fs::path& loc : {laptop, external}) {
    auto meta = read_metadata_dat(metadata_path(loc, 1), tail.span());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->metadata.name, "Holidays");
  }

  // A location added: its empty vault folder, no objects, and the metadata
  // of every location lists it.
  before = now_unix();
  // The trailing blank in the locator is trimmed again, as `cloud_row` holds the plain path.
  InvokeResult added = call(
      "add_vault_locations_cmd",
      {{"vaultId", 1},
       {"locations", {{{"kind", 2}, {"locator", cloud.string() + " "}, {"display_name", "Cloud"}, {"active", true}}}}});
  // The reply is the full list of locations, so the new one is at index 2. The two older rows keep
  // their times.
  const std::uint64_t t_added = time_within(added, "/2/updated_unix", before, now_unix());
  const LocationRow cloud_row{3, 2, 2, true, "Cloud", cloud};
  EXPECT_EQ(ok_text(added), "[" + location_json(laptop_row, t_created) + "," + location_json(external_row, t_created) +
                                "," + location_json(cloud_row, t_added) + "]");
  const fs::path cloud_vault = vault_folder(cloud, 1);
  for (const char* sub : {"n", "o", "sys"}) EXPECT_TRUE(fs::is_directory(cloud_vault / sub));
  // Adding a location does not copy the objects: the root node present at the first two locations
  // is absent here.
  EXPECT_FALSE(fs::exists(node_path(cloud_vault, kRootDirId)));
  // The older locations are read again as well, since each copy of the metadata has to know all
  // three places.
  for (const fs::path& loc : {laptop, external, cloud}) {
    auto meta = read_metadata_dat(metadata_path(loc, 1), tail.span());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->metadata.locations.size(), 3u);
  }

  // The added location deleted by its locator: its folders go.
  InvokeResult dropped = call("delete_vault_location_cmd", {{"vaultId", 1}, {"locator", " " + cloud.string()}});
  // The vault folder is listed before "orvune", its parent: the child has to go first, and the
  // parent follows because no other vault is left in it.
  EXPECT_EQ(ok_text(dropped), R"({"ok":true,"message":null,"locator":)" + quoted(cloud.string()) +
                                  R"(,"display_name":"Cloud","kind":2,"was_active":true,"removed_dirs":)" +
                                  texts_json({cloud_vault, cloud / "orvune"}) + R"(,"fs_errors":[]})");
  // The user's own folder stays and is merely emptied.
  EXPECT_TRUE(fs::is_empty(cloud));
  auto meta = read_metadata_dat(metadata_path(laptop, 1), tail.span());
  ASSERT_TRUE(meta);
  // Reads the laptop's copy, which must have dropped the deleted location: three entries back to
  // two.
  EXPECT_EQ(meta->metadata.locations.size(), 2u);

  // The vault deleted: its folders go at every location, in catalogue order.
  InvokeResult deleted = call("delete_vault_cmd", {{"vaultId", 1}});
  // Being inactive does not spare the external drive; its folders are removed like those of the
  // laptop.
  EXPECT_EQ(
      ok_text(deleted),
      R"({"ok":true,"message":null,"vault_id":1,"vault_name":"Holidays","deleted_location_count":2,)"
      R"("removed_dirs":)" +
          texts_json({vault_folder(laptop, 1), laptop / "orvune", vault_folder(external, 1), external / "orvune"}) +
          R"(,"fs_errors":[]})");
  for (const fs::path& loc : {laptop, external}) {
    EXPECT_TRUE(fs::is_directory(loc));
    EXPECT_TRUE(fs::is_empty(loc));
  }
  EXPECT_EQ(ok_text(call("list_vaults_cmd")), "[]");
  // An unknown vault id gives an empty list here and no error.
  EXPECT_EQ(ok_text(call("list_locations_cmd", {{"vaultId", 1}})), "[]");

  // A new vault never takes the id of a deleted one.
  InvokeResult next = call("create_vault_cmd", {{"req", {{"name", "Next"}, {"locations", InvokeJson::array()}}}});
  ASSERT_TRUE(next.ok) << next.err.value_or("");
  // The catalogue is empty again at this point, so the id cannot come from the entries present;
  // the last number given out has to outlive its vault.
  EXPECT_EQ((*next.ok)["vault_id"], 2);
  // A vault without locations is accepted.
  EXPECT_EQ((*next.ok)["storage_count"], 0);
  EXPECT_EQ(runner_.finish(), 0);
}

}  // namespace
}  // namespace qs
