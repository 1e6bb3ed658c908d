/*
 * Lets the page start, stop and list edit sessions. Start and stop name a file by the same two
 * arguments, so both pass them through one reader that yields a checked pair of ids before any
 * session code runs. Listing takes no arguments and needs only the shared state.
 */
#include "commands/edit_session_cmds.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/dispatcher.hpp"
#include "commands/command_texts.hpp"
#include "vault_ops/edit/edit_sessions.hpp"
#include "vault_ops/object_id_text.hpp"

namespace qs {

namespace {

using Id = std::optional<std::uint64_t>;
using Text = std::optional<std::string>;

// Holds ids that were both present and parsed, so start and stop never act on a half-read pair.
struct EditedFile {
  std::uint64_t vault_id = 0;
  std::uint64_t file_id = 0;
};

// "missing parameter: vaultId", "missing parameter: fileObjectIdHex", the
// texts of the id ("fileObjectIdHex: empty hex string", "invalid
// fileObjectIdHex '{}': {}").
std::expected<EditedFile, std::string> edited_file(Id vault_id, const Text& file_id_hex) {
  // The vault comes first, so when both arguments are absent the reply names vaultId.
  auto vault = required_vault_id(vault_id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  auto hex = required(file_id_hex, kFileObjectIdHexField);
  if (!hex) return std::unexpected(std::move(hex.error()));
  // An empty string counts as present: it passes `required` and is refused here, with a different
  // text from that of an absent argument.
  auto file_id = parse_hex_u64_named(*hex, kFileObjectIdHexField);
  if (!file_id) return std::unexpected(std::move(file_id.error()));
  return EditedFile{*vault, *file_id};
}

}  // namespace

void register_edit_session_commands(Dispatcher& d) {
  d.add("start_edit_session", keys(opt_u64("vaultId"), opt_text("fileObjectIdHex")),
        [](App& app, Id vault_id, Text file_id_hex) -> std::expected<EditSessionStarted, std::string> {
          auto file = edited_file(vault_id, file_id_hex);
          if (!file) return std::unexpected(std::move(file.error()));
          return start_edit_session(app, file->vault_id, file->file_id);
        });
  d.add("stop_edit_session", keys(opt_u64("vaultId"), opt_text("fileObjectIdHex")),
        [](App& app, Id vault_id, Text file_id_hex) -> std::expected<void, std::string> {
          auto file = edited_file(vault_id, file_id_hex);
          if (!file) return std::unexpected(std::move(file.error()));
          return stop_edit_session(app, file->vault_id, file->file_id);
        });
  d.add("list_edit_sessions", [](App& app) -> std::expected<std::vector<EditSessionInfo>, std::string> {
    return list_edit_sessions(app.state);
  });
}

}  // namespace qs
