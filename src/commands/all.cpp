#include "commands/all.hpp"

#include "bridge/dispatcher.hpp"

namespace qs {

void register_all_commands([[maybe_unused]] Dispatcher& dispatcher) {
  // One line per family, as the families arrive:
  //   register_pad_commands(dispatcher);
}

}  // namespace qs
