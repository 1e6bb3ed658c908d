#pragma once
// The catalogue: every command of the program, registered explicitly (static
// registration objects would be dropped by the static-library linker).

namespace qs {

class Dispatcher;

// Calls one register_<family>_commands(Dispatcher&) per command family.
void register_all_commands(Dispatcher& dispatcher);

}  // namespace qs
