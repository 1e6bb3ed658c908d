#pragma once
// The commands that carry files into a vault and out of it, and vaults onto
// a backup key drive: import_into_vault, decrypt_vault_objects,
// scan_vault_import_folder and import_vault_to_slave_cmd.

namespace qs {

class Dispatcher;

void register_import_commands(Dispatcher& dispatcher);

}  // namespace qs
