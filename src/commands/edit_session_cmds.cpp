#include "commands/edit_session_cmds.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/dispatcher.hpp"
#include "vault_ops/edit/edit_sessions.hpp"

namespace qs {

void register_edit_session_commands(Dispatcher& d) {
  using Id = std::optional<std::uint64_t>;
  using Text = std::optional<std::string>;
  d.add("start_edit_session", keys(opt_u64("vaultId"), opt_text("fileObjectIdHex")),
        [](App& app, Id vault_id, Text file_id_hex) { return start_edit_session(app, vault_id, file_id_hex); });
  d.add("stop_edit_session", keys(opt_u64("vaultId"), opt_text("fileObjectIdHex")),
        [](App& app, Id vault_id, Text file_id_hex) { return stop_edit_session(app, vault_id, file_id_hex); });
  d.add("list_edit_sessions", [](App& app) -> std::expected<std::vector<EditSessionInfo>, std::string> {
    return list_edit_sessions(app.state);
  });
}

}  // namespace qs
