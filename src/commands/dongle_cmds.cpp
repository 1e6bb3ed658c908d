/*
 * Rescans the key drives, either on request or right after the local pad is turned on; both
 * commands go through rescan_and_emit and differ in its last flag.
 */
#include "commands/dongle_cmds.hpp"

#include "bridge/dispatcher.hpp"
#include "demo_mode/local_pad.hpp"
#include "drives/rescan.hpp"

namespace qs {

std::expected<void, std::string> dongle_scan_now(App& app) { return rescan_and_emit(app, true, false); }

std::expected<DemoConfig, std::string> enable_demo_mode_cmd(App& app) {
  auto config = enable_demo_mode(*app.platform.secrets);
  if (!config) return config;
  // Must follow the enabling, so that the scan can find the local pad. A failure here replaces the
  // configuration in the reply but does not turn the pad off again.
  if (auto rescanned = rescan_and_emit(app, true, true); !rescanned) return std::unexpected(rescanned.error());
  return config;
}

void register_dongle_commands(Dispatcher& d) {
  d.add("dongle_scan_now", [](App& app) { return dongle_scan_now(app); });
  d.add("enable_demo_mode_cmd", [](App& app) { return enable_demo_mode_cmd(app); });
}

}  // namespace qs
