/*
 * Connects the page to vault import, vault decryption and the import of a vault to a slave.
 * Arguments that arrive as optional but are needed are checked here, before the body is called
 * with the app's state and secret store. The two commands that move files also get transfer events
 * labelled with the operation and the vault id.
 */
#include "commands/import_cmds.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "commands/command_texts.hpp"
#include "commands/transfer_events.hpp"
#include "vault_ops/import_walk.hpp"
#include "vault_ops/slave_import.hpp"
#include "vault_ops/vault_decrypt.hpp"

namespace qs {

namespace fs = std::filesystem;

void register_import_commands(Dispatcher& d) {
  d.add("import_into_vault", keys(opt_u64("vaultId"), opt_text("parentObjectIdHex"), req_paths("paths")),
        [](App& app, std::optional<std::uint64_t> vault_id, std::optional<std::string> parent_hex,
           std::vector<std::string> paths) -> std::expected<void, std::string> {
          // The id is settled first because both the import and its events need a plain value.
          // parent_hex is handed on unparsed.
          auto id = required_vault_id(vault_id);
          if (!id) return std::unexpected(std::move(id.error()));
          return import_into_vault(app.state, *app.platform.secrets, *id, parent_hex, paths,
                                   transfer_events(app, "import", *id));
        });
  d.add("decrypt_vault_objects", keys(opt_u64("vaultId"), opt_texts("fileObjectIdsHex"), opt_path("destPath")),
        [](App& app, std::optional<std::uint64_t> vault_id, std::optional<std::vector<std::string>> ids,
           std::optional<std::string> dest) -> std::expected<std::vector<DecryptObjectResult>, std::string> {
          auto id = required_vault_id(vault_id);
          if (!id) return std::unexpected(std::move(id.error()));
          // The list is read as optional so that an absent one and an empty one get the same
          // reply.
          if (!ids || ids->empty()) return std::unexpected(std::string(kNoObjectIdsGiven));
          // A blank destination would be the working folder: refused as not given.
          if (!dest || is_blank(*dest)) return missing_parameter("destPath");
          // Trimmed here as well as in the check: " /out" with its leading space would otherwise
          // be a relative path under the working folder.
          return decrypt_vault_objects(app.state, *app.platform.secrets, *id, *ids,
                                       fs::path(std::string(trim_ws(*dest))), transfer_events(app, "decrypt", *id));
        });
  // The folder arrives as a plain string, so an absent one has to be refused by the argument
  // reader, not by this lambda.
  d.add("scan_vault_import_folder", keys(req_path("folderPath")), [](App& app, std::string folder) {
    return scan_vault_import_folder(app.state, *app.platform.secrets, folder);
  });
  d.add("import_vault_to_slave_cmd", keys(req_path("metadataPath")), [](App& app, std::string metadata_path) {
    return import_vault_to_slave_cmd(app.state, *app.platform.secrets, metadata_path);
  });
}

}  // namespace qs
