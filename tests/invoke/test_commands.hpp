#pragma once
// Commands that exist only in the test runner: they drive the bridge, the
// event path and the state's failure marks through the real dispatcher.

namespace qs {
class Dispatcher;
}

namespace qs::invoke {

void register_test_commands(Dispatcher& dispatcher);

}  // namespace qs::invoke
