/*
 * Builds the set of platform services from environment variables, stopping with the error text if
 * the secret store can't be made.
 */
#include "app/services_env.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/opener_gio.hpp"
#include "platform/secret_store.hpp"
#include "platform/volume_folders.hpp"
#include "platform/volume_mount_table.hpp"

namespace qs {

std::vector<std::filesystem::path> split_volume_list(std::string_view list) {
  std::vector<std::filesystem::path> out;
  while (!list.empty()) {
    // For "a::b:" the parts are "a", an empty one that is skipped, and "b"; removing the last
    // colon leaves nothing and ends the loop. Without a colon, substr takes the whole rest and the
    // break ends it.
    const auto colon = list.find(':');
    const auto part = list.substr(0, colon);
    if (!part.empty()) out.emplace_back(std::string(part));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

std::expected<PlatformServices, std::string> services_from_env() {
  PlatformServices services;
  if (const char* volumes = std::getenv(std::string(kTestVolumesVariable).c_str()))
    services.volumes = std::make_shared<FolderVolumeSource>(split_volume_list(volumes));
  else
    services.volumes = std::make_shared<MountTableVolumeSource>();
  auto secrets = make_secret_store_from_env();
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  services.secrets = std::move(*secrets);
  services.opener = std::make_shared<GioOpener>();
  return services;
}

}  // namespace qs
