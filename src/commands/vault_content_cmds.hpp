#pragma once
// The page's commands on a vault's content: its tree, a new folder, renaming,
// deleting and moving entries (bodies in src/vault_ops/).

namespace qs {

class Dispatcher;

void register_vault_content_commands(Dispatcher& dispatcher);

}  // namespace qs
