/*
 * Binds the page's vault content commands to the operations that carry them out. Each handler
 * first turns the optional vaultId into a definite id, or returns the error text, and only then
 * passes the application state and the secret store on. Apart from the new folder, which is
 * checked and opened in steps here, a handler makes a single call and returns its result
 * unchanged.
 */
#include "commands/vault_content_cmds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "commands/command_texts.hpp"
#include "vault_ops/vault_folders.hpp"
#include "vault_ops/vault_layout.hpp"
#include "vault_ops/vault_tree.hpp"

namespace qs {

// The handlers spell out their return type because the error path returns std::unexpected and the
// other path an expected value, and a lambda cannot deduce one type from both.
void register_vault_content_commands(Dispatcher& d) {
  d.add("get_vault_tree", keys(opt_u64("vaultId")),
        [](App& app, std::optional<std::uint64_t> vault_id) -> std::expected<std::vector<TreeNode>, std::string> {
          auto id = required_vault_id(vault_id);
          if (!id) return std::unexpected(std::move(id.error()));
          return get_vault_tree(app.state, *app.platform.secrets, *id);
        });
  // The parent may come as a number or as hex text; both go to new_folder_request, which settles
  // them together with the name.
  d.add("create_vault_folder",
        keys(opt_u64("vaultId"), opt_u64("parentFileObjectId"), opt_text("parentObjectIdHex"), req_text("name")),
        [](App& app, std::optional<std::uint64_t> vault_id, std::optional<std::uint64_t> parent_id,
           std::optional<std::string> parent_hex, std::string name) -> std::expected<std::string, std::string> {
          auto id = required_vault_id(vault_id);
          if (!id) return std::unexpected(std::move(id.error()));
          // Runs before the vault context is opened, so a refused name or parent costs no vault
          // access.
          auto folder = new_folder_request(parent_id, parent_hex, name);
          if (!folder) return std::unexpected(std::move(folder.error()));
          auto ctx = open_vault_context(app.state, *app.platform.secrets, *id, kNewFolderRules);
          if (!ctx) return std::unexpected(std::move(ctx.error()));
          return create_vault_folder(*ctx, *folder);
        });
  d.add("rename_vault_object", keys(opt_u64("vaultId"), req_text("fileObjectIdHex"), req_text("newName")),
        [](App& app, std::optional<std::uint64_t> vault_id, std::string id_hex,
           std::string new_name) -> std::expected<void, std::string> {
          auto id = required_vault_id(vault_id);
          if (!id) return std::unexpected(std::move(id.error()));
          return rename_vault_object(app.state, *app.platform.secrets, *id, id_hex, new_name);
        });
  // The id list stays optional all the way down, so the answer to an absent list belongs to
  // delete_vault_objects.
  d.add("delete_vault_objects", keys(opt_u64("vaultId"), opt_texts("fileObjectIdsHex")),
        [](App& app, std::optional<std::uint64_t> vault_id,
           std::optional<std::vector<std::string>> ids) -> std::expected<void, std::string> {
          auto id = required_vault_id(vault_id);
          if (!id) return std::unexpected(std::move(id.error()));
          return delete_vault_objects(app.state, *app.platform.secrets, *id, ids);
        });
  // The whole list goes over in one call, in the order the page sent it.
  d.add("apply_vault_layout_changes", keys(opt_u64("vaultId"), req_records<VaultLayoutChangeDto>("changes")),
        [](App& app, std::optional<std::uint64_t> vault_id,
           std::vector<VaultLayoutChangeDto> changes) -> std::expected<void, std::string> {
          auto id = required_vault_id(vault_id);
          if (!id) return std::unexpected(std::move(id.error()));
          return apply_vault_layout_changes(app.state, *app.platform.secrets, *id, changes);
        });
}

}  // namespace qs
