#pragma once
// The updater: finds a newer signed release, downloads it, checks its
// signature and puts it in place of the running executable.
//
// It fails closed: nothing is written unless the downloaded bytes carry a
// valid signature of the configured key (key id, file signature and the
// trusted comment's global signature all checked) whose trusted comment names
// the offered version, newer than the program's own (signed_release.hpp), and
// nothing but https (or http to a loopback host) is fetched.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/updater/http_fetch.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/release.hpp"

namespace qs {

struct UpdaterConfig {
  // Release descriptions, tried in this order.
  std::vector<std::string> endpoints;
  MinisignPublicKey public_key;
  std::string current_version;
  std::string platform_key{kUpdatePlatformKey};
  // The executable that an install replaces.
  std::filesystem::path executable;
  std::uint64_t max_description_bytes = 1 << 20;
  std::uint64_t max_download_bytes = 512ull << 20;
};

// A newer release for this platform.
struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The download's progress, as the page's install call reports it.
struct UpdateProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> progress;
  std::function<void()> finished;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // The first endpoint that answers with a valid description decides: a
  // release strictly newer than the current version with a download for this
  // platform whose signature names that version, or nullopt. Fails when no
  // endpoint gave a valid description.
  std::expected<std::optional<AvailableUpdate>, std::string> check() const;

  // Downloads the release, verifies the exact bytes and installs them.
  std::expected<void, std::string> download_and_install(const AvailableUpdate& update,
                                                        const UpdateProgress& progress = {}) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  UpdaterConfig config_;
};

// Writes the verified executable beside the target (a new temporary sibling,
// mode 0755, flushed) and renames it over the target (files/temp_file.hpp).
std::expected<void, std::string> install_executable(const std::filesystem::path& target,
                                                    const std::vector<std::uint8_t>& bytes);

}  // namespace qs
