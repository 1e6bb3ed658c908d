#pragma once
// The page's edit-session commands: start, stop and list (bodies in
// src/vault_ops/edit_sessions.hpp).

namespace qs {

class Dispatcher;

void register_edit_session_commands(Dispatcher& dispatcher);

}  // namespace qs
