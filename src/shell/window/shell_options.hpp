#pragma once
// How this start of the program runs its window: what the command line and
// the build settings asked for.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/relaunch.hpp"
#include "shell/updater/updater.hpp"

namespace qs {

struct ShellOptions {
  // The view is driven by WebKitWebDriver (--automation; test builds only).
  bool automation = false;
  // Print "ready <ms>" when the page has loaded, then end (--startup-probe;
  // test builds only): the start-up benchmark.
  bool startup_probe = false;
  // A development build: the page comes from the loopback development server.
  bool development = false;
  LaunchCommand launch;
  // Runs just before an update starts the program again.
  std::function<void()> before_relaunch;
  // Absent: this build has no updater, and the page's check answers null.
  std::optional<UpdaterConfig> updater;
};

// The updater from the build settings (release endpoints and public key);
// nullopt when the build sets no endpoint; a text when the settings are wrong.
// In a test build, a start with --automation (WebKitWebDriver) takes the
// tests' loopback release server instead when they name one (build_settings.cpp).
std::expected<std::optional<UpdaterConfig>, std::string> updater_from_build_settings(const LaunchCommand& launch);

// Whether this is a development build (the page from the development server).
bool development_build();

// The build's version (three numbers, the CMake setting QS_APP_VERSION), the one
// every place shows and the updater compares with.
std::string_view app_version();
// Its three numbers.
std::array<unsigned, 3> app_version_numbers();
// The window's title: the product's name and the version.
std::string window_title();

}  // namespace qs
