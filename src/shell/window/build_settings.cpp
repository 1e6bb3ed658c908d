// The settings the build gives the window: the updater's endpoints and public
// key, and whether the page comes from the development server.
#include <fmt/format.h>

#include "shell/identity.hpp"
#include "shell/window/shell_options.hpp"

#ifndef QS_UPDATE_ENDPOINTS
#define QS_UPDATE_ENDPOINTS ""
#endif
#ifndef QS_UPDATE_PUBKEY
#define QS_UPDATE_PUBKEY ""
#endif

namespace qs {

std::expected<std::optional<UpdaterConfig>, std::string> updater_from_build_settings(const LaunchCommand& launch) {
  UpdaterConfig config;
  // One endpoint a line, in the order they are tried.
  std::string_view list = QS_UPDATE_ENDPOINTS;
  while (!list.empty()) {
    const auto nl = list.find('\n');
    if (auto line = list.substr(0, nl); !line.empty()) config.endpoints.emplace_back(line);
    if (nl == std::string_view::npos) break;
    list.remove_prefix(nl + 1);
  }
  if (config.endpoints.empty()) return std::nullopt;
  auto key = parse_minisign_public_key(QS_UPDATE_PUBKEY);
  if (!key) return std::unexpected(key.error());
  for (const auto& endpoint : config.endpoints)
    if (auto refused = refuse_update_url(endpoint))
      return std::unexpected(fmt::format("update endpoint: {}", *refused));
  config.public_key = *key;
  config.current_version = std::string(kAppVersion);
  config.executable = launch.executable;
  return config;
}

bool development_build() {
#ifdef QS_DEV_SERVER
  return true;
#else
  return false;
#endif
}

}  // namespace qs
