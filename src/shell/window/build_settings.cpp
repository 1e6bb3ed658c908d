// The settings the build gives the window: the program's version, the
// updater's endpoints and public key, and whether the page comes from the
// development server.
//
// A build with window automation (test builds only) lets the window tests
// stand in a release server of their own, on this computer, when the window is
// driven by WebKitWebDriver (--automation):
//   QUILLSTAVE_TEST_UPDATE_ENDPOINTS  release descriptions, one address a line,
//                                     each http(s) to a loopback host;
//   QUILLSTAVE_TEST_UPDATE_PUBKEY     the minisign public key (the file in base64).
// Any other start, and every shipped build, uses the build's settings alone.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/account_url.hpp"
#include "shell/identity.hpp"
#include "shell/window/shell_options.hpp"

#ifndef QS_APP_VERSION
#error "the build gives the program's version (QS_APP_VERSION)"
#endif
#ifndef QS_UPDATE_ENDPOINTS
#define QS_UPDATE_ENDPOINTS ""
#endif
#ifndef QS_UPDATE_PUBKEY
#define QS_UPDATE_PUBKEY ""
#endif

namespace qs {
namespace {

// One endpoint a line, in the order they are tried.
std::vector<std::string> endpoint_lines(std::string_view list) {
  std::vector<std::string> endpoints;
  while (!list.empty()) {
    const auto nl = list.find('\n');
    if (auto line = list.substr(0, nl); !line.empty()) endpoints.emplace_back(line);
    if (nl == std::string_view::npos) break;
    list.remove_prefix(nl + 1);
  }
  return endpoints;
}

// The updater for these endpoints and public key; nullopt without any endpoint.
std::expected<std::optional<UpdaterConfig>, std::string> updater_from(std::vector<std::string> endpoints,
                                                                      std::string_view public_key,
                                                                      const LaunchCommand& launch) {
  if (endpoints.empty()) return std::nullopt;
  auto key = parse_minisign_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  for (const auto& endpoint : endpoints)
    if (auto refused = refuse_update_url(endpoint))
      return std::unexpected(fmt::format("update endpoint: {}", *refused));
  UpdaterConfig config;
  config.endpoints = std::move(endpoints);
  config.public_key = *key;
  config.current_version = std::string(app_version());
  config.executable = launch.executable;
  return config;
}

#ifdef QS_WINDOW_AUTOMATION
constexpr const char* kTestUpdateEndpointsVariable = "QUILLSTAVE_TEST_UPDATE_ENDPOINTS";
constexpr const char* kTestUpdatePubkeyVariable = "QUILLSTAVE_TEST_UPDATE_PUBKEY";

// The tests' release server, or nullopt when the tests name none.
std::expected<std::optional<UpdaterConfig>, std::string> updater_from_test_settings(const LaunchCommand& launch) {
  const char* list = std::getenv(kTestUpdateEndpointsVariable);
  if (!list) return std::nullopt;
  auto endpoints = endpoint_lines(list);
  if (endpoints.empty())
    return std::unexpected(fmt::format("{} names no release address", kTestUpdateEndpointsVariable));
  for (const auto& endpoint : endpoints) {
    auto url = parse_account_url(endpoint);
    if (!url || !url->loopback)
      return std::unexpected(
          fmt::format("{}: '{}' is not an address on this computer", kTestUpdateEndpointsVariable, endpoint));
  }
  const char* key = std::getenv(kTestUpdatePubkeyVariable);
  auto config = updater_from(std::move(endpoints), key ? key : "", launch);
  if (!config) return std::unexpected(fmt::format("{}: {}", kTestUpdatePubkeyVariable, config.error()));
  return config;
}
#endif

}  // namespace

std::expected<std::optional<UpdaterConfig>, std::string> updater_from_build_settings(const LaunchCommand& launch) {
#ifdef QS_WINDOW_AUTOMATION
  if (std::ranges::find(launch.argv, "--automation") != launch.argv.end()) {
    auto test = updater_from_test_settings(launch);
    if (!test || *test) return test;
  }
#endif
  return updater_from(endpoint_lines(QS_UPDATE_ENDPOINTS), QS_UPDATE_PUBKEY, launch);
}

std::string_view app_version() { return QS_APP_VERSION; }

std::array<unsigned, 3> app_version_numbers() {
  std::array<unsigned, 3> numbers{};
  std::size_t at = 0;
  for (const char c : app_version()) {
    if (c == '.')
      ++at;
    else if (at < numbers.size())
      numbers[at] = numbers[at] * 10 + static_cast<unsigned>(c - '0');
  }
  return numbers;
}

std::string window_title() { return fmt::format("{} {}", kProductName, app_version()); }

bool development_build() {
#ifdef QS_DEV_SERVER
  return true;
#else
  return false;
#endif
}

}  // namespace qs
