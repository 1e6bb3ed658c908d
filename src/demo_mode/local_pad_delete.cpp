// Removal of the local pad: crypto-erase of its key, then its files.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "demo_mode/local_pad.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_fek.hpp"
#include "key_pad/secure_delete.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// The uid in the header of the key file, when that file is there and its
// header is whole.
std::optional<KeyUid> key_uid_from_key_file(const fs::path& key_path) {
  auto fd = open_fd(to_long_path(key_path), O_RDONLY | O_NOFOLLOW);
  if (!fd) return std::nullopt;
  auto header = read_key_header(fd->get());
  if (!header) return std::nullopt;
  return header->key_uid;
}

// The uid whose pad, log and key are to go. demo.json normally names it; when
// it names none (or nothing usable), the key file's own header still does, so
// the pad is not left behind with its key in the store.
struct UidToErase {
  KeyUid uid{};
  bool from_key_file = false;
};

std::optional<UidToErase> uid_to_erase(const DemoConfig& config) {
  const bool blank = is_blank(config.key_uid_hex);
  if (!blank) {
    auto parsed = parse_key_uid_hex(config.key_uid_hex);
    if (parsed) return UidToErase{*parsed, false};
  }
  const fs::path key_path = demo_root() / kDemoKeyFile;
  auto from_header = key_uid_from_key_file(key_path);
  if (!from_header) {
    if (!blank)
      demo_diag(
          fmt::format("[delete_demo_files] warn: persisted key_uid_hex '{}' is invalid; FEK crypto-erase will be "
                      "skipped",
                      config.key_uid_hex));
    return std::nullopt;
  }
  demo_diag(
      fmt::format("[delete_demo_files] warn: persisted key_uid_hex '{}' is not usable; using uid {} from the "
                  "header of '{}'",
                  config.key_uid_hex, key_uid_to_hex(*from_header), path_display(key_path)));
  return UidToErase{*from_header, true};
}

}  // namespace

std::expected<void, std::string> delete_demo_files(SecretStore& pad_keys) {
  LocalPadLock lock;
  auto config = load_demo_config();
  if (!config) return std::unexpected(config.error());

  if (auto target = uid_to_erase(*config)) {
    const KeyUid& uid = target->uid;
    const std::string uid_hex = key_uid_to_hex(uid);
    std::optional<std::string> erase_error;
    if (auto erased = delete_pad_fek(pad_keys, uid); erased) {
      demo_diag(fmt::format("[delete_demo_files] crypto-erased pad FEK for uid {}", uid_hex));
    } else {
      demo_diag(
          fmt::format("[delete_demo_files] ERROR: delete_pad_fek failed for uid {}: {}", uid_hex, erased.error()));
      erase_error = fmt::format("SECURE_DELETE_FEK_ERASE_FAILED: {} (uid={})", erased.error(), uid_hex);
    }
    const DemoFiles files = demo_file_paths(uid);
    for (const fs::path& path : {files.key_path, files.log_path})
      if (auto removed = secure_delete_file(path); !removed)
        demo_diag(fmt::format("[delete_demo_files] warn: {}", removed.error()));
    if (erase_error) {
      // The key is still in the store: keep the uid for the next attempt, and
      // disable the pad so that no rescan makes a new one under that uid.
      config->enabled = false;
      if (target->from_key_file) config->key_uid_hex = uid_hex;
      if (auto saved = save_demo_config(*config); !saved)
        demo_diag(fmt::format("[delete_demo_files] warn: could not mark demo.json disabled: {}", saved.error()));
      demo_diag(
          "[delete_demo_files] leaving demo.json in place so the next attempt can re-read the uid and retry the FEK "
          "erase");
      return std::unexpected(*erase_error);
    }
  }

  const fs::path config_path = demo_root() / kDemoConfigFile;
  if (::unlink(to_long_path(config_path).c_str()) != 0) {
    const int err = errno;
    if (err != ENOENT)
      demo_diag(fmt::format("[delete_demo_files] warn: remove '{}': {}", path_display(config_path), errno_text(err)));
  }
  return {};
}

}  // namespace qs
