// Exactly the program's 65 commands are registered, each with its keys in the
// table's reading order and kinds.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/command_catalog.hpp"
#include "bridge/dispatcher.hpp"

namespace qs {
namespace {

using Signature = std::vector<KeySignature>;

const std::map<std::string, Signature>& catalogue() {
  static const std::map<std::string, Signature> table = [] {
    const Signature none;
    const KeySignature vault{"vaultId", "optional u64"};
    std::map<std::string, Signature> t{
        // key material
        {"get_pad_usage", {{"keyUidHex", "optional string"}}},
        {"reserve_pad_for_file", {{"filePath", "optional string"}, vault}},
        {"dongle_scan_now", none},
        {"list_removable_drives", none},
        {"read_master_pad_to_ram", {{"mountPoint", "string"}, {"copyVdir", "bool"}}},
        {"clear_pad_handle", {{"handle", "string"}}},
        {"provision_dongle_to_usb", {{"mountPoint", "string"}}},
        {"provision_backup_to_usb", {{"handle", "string"}, {"targetMount", "string"}}},
        {"finalize_dongle_migration", {{"dongleNameHex", "string"}}},
        {"enable_demo_mode_cmd", none},
        // encrypted file formats
        {"encrypt_with_reservation",
         {{"filePath", "optional string"},
          {"startOffset", "optional u64"},
          {"endOffset", "optional u64"},
          {"outPath", "optional string"},
          vault,
          {"parentObjectIdHex", "optional string"},
          {"filenameMode", "optional string"}}},
        {"decrypt_encrypted_file", {{"filePath", "optional string"}, {"outPath", "optional string"}}},
        {"parse_encrypted_header", {{"path", "optional string"}, {"filePath", "optional string"}}},
        // vault storage
        {"list_vaults_cmd", none},
        {"create_vault_cmd", {{"req", "CreateVaultRequest"}}},
        {"rename_vault_cmd", {vault, {"newName", "optional string"}}},
        {"delete_vault_cmd", {vault}},
        {"list_locations_cmd", {vault}},
        {"add_vault_locations_cmd", {vault, {"locations", "list of CreateLocationDto"}}},
        {"delete_vault_location_cmd",
         {vault, {"targetId", "optional u16"}, {"locator", "optional string"}, {"locationLocator", "optional string"}}},
        {"vault_repair_integrity", {vault, {"runId", "optional string"}}},
        {"vault_repair_missing", {vault}},
        {"setup_2fa_start", {vault, {"issuer", "optional string"}, {"label", "optional string"}}},
        {"setup_2fa_confirm", {vault, {"code", "string"}, {"replicateAll", "optional bool"}}},
        {"remove_2fa", {vault, {"code", "string"}}},
        {"begin_unlock", {vault}},
        {"complete_unlock", {vault, {"code", "string"}}},
        // vault operations
        {"get_vault_tree", {vault}},
        {"create_vault_folder",
         {vault, {"parentFileObjectId", "optional u64"}, {"parentObjectIdHex", "optional string"}, {"name", "string"}}},
        {"rename_vault_object", {vault, {"fileObjectIdHex", "string"}, {"newName", "string"}}},
        {"delete_vault_objects", {vault, {"fileObjectIdsHex", "optional list of strings"}}},
        {"decrypt_vault_objects",
         {vault, {"fileObjectIdsHex", "optional list of strings"}, {"destPath", "optional string"}}},
        {"apply_vault_layout_changes", {vault, {"changes", "list of VaultLayoutChangeDto"}}},
        {"import_into_vault", {vault, {"parentObjectIdHex", "optional string"}, {"paths", "list of strings"}}},
        {"scan_vault_import_folder", {{"folderPath", "string"}}},
        {"import_vault_to_slave_cmd", {{"metadataPath", "string"}}},
        {"start_edit_session", {vault, {"fileObjectIdHex", "optional string"}}},
        {"stop_edit_session", {vault, {"fileObjectIdHex", "optional string"}}},
        {"list_edit_sessions", none},
        // application shell
        {"open_in_explorer", {{"target", "string"}}},
        {"open_external_url_cmd", {{"url", "string"}}},
        {"expand_path_to_files", {{"path", "optional string"}, {"filePath", "optional string"}}},
        {"expand_paths_to_files", {{"paths", "list of strings"}}},
        {"expand_enc_paths_to_files", {{"paths", "list of strings"}}},
        {"create_quick_zip",
         {{"paths", "list of strings"}, {"destDir", "optional string"}, {"zipName", "optional string"}}},
        {"delete_temp_file", {{"path", "string"}}},
        // account client
        {"free_tier_login_cmd", {{"email", "string"}, {"password", "string"}}},
        {"update_profile_cmd", {{"name", "string"}}},
        {"change_email_cmd", {{"newEmail", "string"}, {"password", "string"}}},
        {"forgot_password_cmd", {{"email", "string"}}},
        {"delete_account_cmd", {{"password", "string"}, {"confirm", "string"}}},
    };
    for (const char* picker :
         {"choose_folder", "choose_enc_folder", "choose_quick_files", "choose_delete_export_folder",
          "choose_vault_folder", "choose_destination", "choose_encrypted_file", "choose_more_files",
          "choose_quick_folder", "choose_more_enc_files", "choose_quick_enc_files", "choose_quick_enc_folder",
          "choose_vault_import_folder", "choose_vault_restore_folder"})
      t.emplace(picker, none);
    return t;
  }();
  return table;
}

std::string describe(const Signature& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k.key + ": " + k.kind;
  return "(" + out + ")";
}

TEST(CommandCatalogue, TheTableHoldsSixtyFiveCommands) { EXPECT_EQ(catalogue().size(), 65u); }

TEST(CommandCatalogue, ExactlyTheTablesCommandsAreRegisteredWithTheirKeys) {
  Dispatcher dispatcher;
  register_all_commands(dispatcher);
  for (const auto& [name, keys] : dispatcher.signatures()) {
    auto expected = catalogue().find(name);
    if (expected == catalogue().end()) {
      ADD_FAILURE() << "registered command " << name << " is not in the catalogue";
      continue;
    }
    EXPECT_EQ(keys, expected->second) << name << ": registered " << describe(keys) << ", the table has "
                                      << describe(expected->second);
  }
  std::vector<std::string> missing;
  for (const auto& [name, keys] : catalogue())
    if (!dispatcher.signatures().contains(name)) missing.push_back(name);
  EXPECT_TRUE(missing.empty()) << "not registered: " << ::testing::PrintToString(missing);
  EXPECT_EQ(dispatcher.signatures().size(), 65u);
}

}  // namespace
}  // namespace qs
