/*
 * Runs an update in two separate steps: check() asks the endpoints in turn and returns an offer,
 * and download_and_install() fetches that offer and swaps it in. Nothing is kept between the calls
 * but the configuration, so the signature text travels inside the offer and is checked again
 * before the download. install_executable then writes a sibling file and renames it over the
 * target, so a failure before the rename leaves the old executable in place.
 */
#include "shell/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "files/temp_file.hpp"
#include "shell/updater/signed_release.hpp"

namespace qs {

std::expected<std::optional<AvailableUpdate>, std::string> Updater::check() const {
  const auto current = parse_version(config_.current_version);
  if (!current)
    return std::unexpected(
        fmt::format("update check: the current version '{}' is not a version number", config_.current_version));
  if (config_.endpoints.empty()) return std::unexpected(std::string("update check: no release endpoint is set"));
  std::vector<std::string> failures;
  // A failing endpoint only adds to the list, and the next one is tried. The list is reported only
  // when no endpoint decides: if the first is unreachable and the second describes the current
  // version, the result is nullopt, not an error.
  for (const auto& endpoint : config_.endpoints) {
    FetchLimits limits;
    limits.max_bytes = config_.max_description_bytes;
    limits.total_timeout = std::chrono::seconds(30);
    auto body = http_fetch(endpoint, limits);
    if (!body) {
      failures.push_back(body.error());
      continue;
    }
    auto release = parse_release_description(
        std::string_view(reinterpret_cast<const char*>(body->data()), body->size()), config_.platform_key);
    if (!release) {
      failures.push_back(fmt::format("{}: {}", endpoint, release.error()));
      continue;
    }
    // An endpoint with nothing newer ends the search, so later endpoints are not asked. The
    // dereference relies on parse_release_description passing only versions that parse.
    if (compare_versions(*parse_version(release->version), *current) <= 0) return std::nullopt;
    if (!release->url) {
      fmt::print(stderr, "[updater] release {} has no download for {}\n", release->version, config_.platform_key);
      return std::nullopt;
    }
    // The description is not signed: its version stands only when the
    // download's signature names it.
    if (auto bound =
            check_release_signature(config_.public_key, *release->signature, release->version, config_.current_version);
        !bound) {
      failures.push_back(fmt::format("{}: {}", endpoint, bound.error()));
      continue;
    }
    return AvailableUpdate{release->version, release->notes, release->pub_date, *release->url, *release->signature};
  }
  std::string text = "update check failed";
  for (const auto& f : failures) text += "; " + f;
  return std::unexpected(text);
}

std::expected<void, std::string> Updater::download_and_install(const AvailableUpdate& update,
                                                               const UpdateProgress& progress) const {
  // A signature that can't be read, is another key's or names another
  // version stops the update before anything is fetched.
  auto signature =
      check_release_signature(config_.public_key, update.signature, update.version, config_.current_version);
  if (!signature) return std::unexpected(std::move(signature.error()));

  FetchLimits limits;
  limits.max_bytes = config_.max_download_bytes;
  FetchProgress fetch_progress;
  fetch_progress.on_start = progress.started;
  fetch_progress.on_chunk = progress.progress;
  auto bytes = http_fetch(update.url, limits, fetch_progress);
  if (!bytes) return std::unexpected(bytes.error());
  // This marks the end of the transfer only; verification and installation can still fail after
  // it.
  if (progress.finished) progress.finished();

  // The earlier check covered the comment; this one ties the signature to the bytes received, so
  // it must come before the install.
  if (auto verified = verify_minisign(config_.public_key, *signature, *bytes); !verified)
    return std::unexpected(verified.error());
  return install_executable(config_.executable, *bytes);
}

std::expected<void, std::string> install_executable(const std::filesystem::path& target,
                                                    const std::vector<std::uint8_t>& bytes) {
  auto fail = [&](std::string_view step, const std::filesystem::path& p, const std::string& why) {
    return std::unexpected(fmt::format("install update: {} '{}': {}", step, path_display(p), why));
  };
  // The temporary file shares the target's folder, so the rename stays within one file system and
  // replaces the target in one step.
  const auto folder = folder_of(target);
  auto tmp = TempFile::create_in(folder, "update");
  if (!tmp) return fail("create", folder, tmp.error().text);
  // fchmod sets the mode exactly, whatever the process's umask is.
  if (::fchmod(tmp->fd(), 0755) != 0) return fail("set mode of", tmp->path(), IoError::from_errno(errno).text);
  if (auto w = write_all(tmp->fd(), bytes); !w) return fail("write", tmp->path(), w.error().text);
  // fsync, not only the data: the executable's mode must reach the disk too.
  if (::fsync(tmp->fd()) != 0) return fail("flush", tmp->path(), IoError::from_errno(errno).text);
  if (auto r = tmp->commit(target); !r) return fail("replace", target, r.error().text);
  return {};
}

}  // namespace qs
