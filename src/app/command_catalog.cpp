/*
 * Fills the dispatcher by handing it to each command family's register function in turn. The
 * Application constructor calls this, so the commands are in place before its owner can dispatch
 * one.
 */
#include "app/command_catalog.hpp"

#include "account/account_cmds.hpp"
#include "bridge/dispatcher.hpp"
#include "commands/decrypt_cmds.hpp"
#include "commands/dongle_cmds.hpp"
#include "commands/edit_session_cmds.hpp"
#include "commands/encrypt_cmds.hpp"
#include "commands/import_cmds.hpp"
#include "commands/pad_cmds.hpp"
#include "commands/provision_cmds.hpp"
#include "commands/quick_cmds.hpp"
#include "commands/repair_cmds.hpp"
#include "commands/system_cmds.hpp"
#include "commands/twofa_cmds.hpp"
#include "commands/vault_catalog_cmds.hpp"
#include "commands/vault_content_cmds.hpp"

namespace qs {

// A new family needs its header included above and its call added here; nothing else in this
// function discovers it. Commands outside the catalogue are added later through
// Application::dispatcher().
void register_all_commands(Dispatcher& dispatcher) {
  register_account_commands(dispatcher);
  register_dongle_commands(dispatcher);
  register_encrypt_commands(dispatcher);
  register_decrypt_commands(dispatcher);
  register_pad_commands(dispatcher);
  register_provision_commands(dispatcher);
  register_quick_commands(dispatcher);
  register_vault_catalog_commands(dispatcher);
  register_vault_content_commands(dispatcher);
  register_import_commands(dispatcher);
  register_edit_session_commands(dispatcher);
  register_repair_commands(dispatcher);
  register_twofa_commands(dispatcher);
  register_system_commands(dispatcher);
}

}  // namespace qs
