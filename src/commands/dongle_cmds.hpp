#pragma once
// The key-drive list commands: dongle_scan_now and enable_demo_mode_cmd.

#include <expected>
#include <string>

#include "demo_mode/demo_config.hpp"
#include "state/app.hpp"

namespace qs {

class Dispatcher;

// Rescans with the events on; null, or the rescan's error text.
std::expected<void, std::string> dongle_scan_now(App& app);
// Turns the local pad on, then rescans with the local pad allowed into an
// empty list; the reply is the configuration. Either step's error text fails it.
std::expected<DemoConfig, std::string> enable_demo_mode_cmd(App& app);

void register_dongle_commands(Dispatcher& dispatcher);

}  // namespace qs
