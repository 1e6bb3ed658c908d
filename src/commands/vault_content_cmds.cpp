#include "commands/vault_content_cmds.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "vault_ops/vault_folders.hpp"
#include "vault_ops/vault_layout.hpp"
#include "vault_ops/vault_tree.hpp"

namespace qs {

void register_vault_content_commands(Dispatcher& d) {
  d.add("get_vault_tree", keys(opt_u64("vaultId")), [](App& app, std::optional<std::uint64_t> vault_id) {
    return get_vault_tree(app.state, *app.platform.secrets, vault_id);
  });
  d.add("create_vault_folder",
        keys(opt_u64("vaultId"), opt_u64("parentFileObjectId"), opt_text("parentObjectIdHex"), req_text("name")),
        [](App& app, std::optional<std::uint64_t> vault_id, std::optional<std::uint64_t> parent_id,
           std::optional<std::string> parent_hex, std::string name) {
          return create_vault_folder(app.state, *app.platform.secrets, vault_id, parent_id, std::move(parent_hex),
                                     name);
        });
  d.add("rename_vault_object", keys(opt_u64("vaultId"), req_text("fileObjectIdHex"), req_text("newName")),
        [](App& app, std::optional<std::uint64_t> vault_id, std::string id_hex, std::string new_name) {
          return rename_vault_object(app.state, *app.platform.secrets, vault_id, id_hex, new_name);
        });
  d.add("delete_vault_objects", keys(opt_u64("vaultId"), opt_texts("fileObjectIdsHex")),
        [](App& app, std::optional<std::uint64_t> vault_id, std::optional<std::vector<std::string>> ids) {
          return delete_vault_objects(app.state, *app.platform.secrets, vault_id, ids);
        });
  d.add("apply_vault_layout_changes", keys(opt_u64("vaultId"), req_records<VaultLayoutChangeDto>("changes")),
        [](App& app, std::optional<std::uint64_t> vault_id, std::vector<VaultLayoutChangeDto> changes) {
          return apply_vault_layout_changes(app.state, *app.platform.secrets, vault_id, changes);
        });
}

}  // namespace qs
