/*
 * Creates, checks and enables the local pad, and describes it as a drive record. enable_demo_mode
 * settles the uid and names, hands them to ensure_demo_files and saves the configuration last, so
 * a failure over the files leaves demo.json as it was. ensure_demo_files prepares the folder, then
 * the key file, then the log, checking what exists and creating what does not. Both hold the
 * recursive LocalPadLock, while the pad length is a separate process-wide atomic.
 */
#include "demo_mode/local_pad.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "files/temp_file.hpp"
#include "key_pad/encrypted_pad.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_log.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// Atomic because it is read and set through free functions that take no lock.
std::atomic<std::uint64_t> g_local_pad_len{kDemoPadLen};

using Failure = std::unexpected<std::string>;

Failure fail_at(std::string_view step, const fs::path& path, std::string_view cause) {
  return Failure(fmt::format("{} '{}': {}", step, path_display(path), cause));
}

// An existing key file must be this uid's MASTER pad of the local pad's length.
std::expected<void, std::string> check_demo_key_file(const KeyFile& key, const KeyUid& key_uid) {
  // Each check leans on the one before: a file that did not open has no header, and without a
  // parsed header there is no role, uid or length to compare.
  if (const IoError* failed = key.open_error()) return fail_at("open demo dat", key.path(), failed->text);
  const auto& header = key.parsed_header();
  if (!header) {
    if (header.error().is_checksum())
      return Failure("DEMO_KEYFILE_DAMAGED_OR_MISSING: demo .dat header checksum mismatch");
    return Failure("DEMO_KEYFILE_DAMAGED_OR_MISSING: demo .dat header parse failed: " + header.error().debug());
  }
  if (header->role != kRoleMaster) return Failure("demo .dat role is not MASTER");
  if (header->key_uid != key_uid) return Failure("demo .dat key_uid does not match persisted demo config");
  // At the default length, a header that states 10485760 is refused with "expected 20971520 got
  // 10485760".
  if (header->key_len != local_pad_len())
    return Failure(
        fmt::format("demo .dat payload size mismatch: expected {} got {}", local_pad_len(), header->key_len));
  return {};
}

std::expected<void, std::string> check_demo_log(const fs::path& log_path) {
  // O_NOFOLLOW makes the open fail when the log's name is a symbolic link. Only the header is
  // parsed; what follows it in the log is not examined here.
  auto fd = open_fd(to_long_path(log_path), O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail_at("open demo otpl", log_path, fd.error().text);
  if (auto header = read_otpl_header(fd->get()); !header)
    return Failure("parse demo otpl header: " + header.error().debug());
  return {};
}

// Writes a fresh log (`used` 0) beside the target and moves it into place,
// never over a log that exists by then.
std::expected<void, std::string> create_demo_log(const fs::path& log_path, const LogIdentity& id) {
  const fs::path temp = demo_log_temp_path(id.key_uid);
  // The temporary lies in the demo root like the log itself, so the move below is a rename within
  // one folder.
  auto tmp = TempFile::create_fresh(temp);
  if (!tmp) return fail_at("create demo otpl tmp", temp, tmp.error().text);
  const auto header = build_otpl_header(fresh_log_header(id));
  if (auto w = write_all(tmp->fd(), header); !w) return fail_at("write demo otpl header", temp, w.error().text);
  // Flushed before the rename, so that the log does not take its final name while its header is
  // still unwritten.
  if (auto c = tmp->flush(); !c) return fail_at("write demo otpl header", temp, c.error().text);
  auto moved = rename_no_replace(temp, log_path);
  if (!moved) {
    // A log that appeared meanwhile (a reservation creates one) is kept and
    // checked; the temporary goes at the end of scope.
    if (file_exists_nofollow(log_path).value_or(false)) return check_demo_log(log_path);
    return fail_at("rename demo otpl", log_path, moved.error().text);
  }
  // The temporary's name is gone after the rename; releasing it keeps the end of the scope from
  // trying to remove it.
  tmp->release();
  return {};
}

}  // namespace

std::expected<DemoFiles, std::string> ensure_demo_files(SecretStore& pad_keys, const KeyUid& key_uid,
                                                        std::string_view key_name, std::string_view dongle_name,
                                                        std::optional<KeyFile>* opened) {
  // enable_demo_mode calls in with this lock already held, which works because the mutex is
  // recursive.
  LocalPadLock lock;
  const DemoFiles files = demo_file_paths(key_uid);
  const fs::path root = demo_root();
  if (auto made = prepare_demo_dir(root); !made) return fail_at("create demo root", root, made.error().text);
  // Both names are checked before the key file or the log is touched, and also when the key file
  // exists, since a missing log still needs them.
  auto name = parse_key_name8(key_name);
  if (!name) return Failure(name.error());
  auto dongle = parse_key_name8(dongle_name);
  if (!dongle) return Failure(dongle.error());

  auto key_exists = file_exists_nofollow(files.key_path);
  if (!key_exists) return fail_at("stat demo dat", files.key_path, key_exists.error().text);
  if (*key_exists) {
    // One open of the key file for its checks, kept for the caller when the
    // pad stays the file it opened (an encrypted one, which is not converted).
    KeyFile key = KeyFile::open(files.key_path, pad_keys, KeyFileLinks::Refuse);
    // Must come before ensure_encrypted_pad, so that a file with another role, uid or length is
    // refused before a conversion can begin.
    if (auto checked = check_demo_key_file(key, key_uid); !checked) return Failure(checked.error());
    if (auto pad = ensure_encrypted_pad(pad_keys, key, kRoleMaster, key_uid, local_pad_len()); !pad)
      return Failure(pad.error());
    // A caller that passes `opened` must expect it to stay unfilled: a pad created just now, in
    // the branch below, is not handed over either.
    if (opened && key.parsed_header()->is_encrypted()) opened->emplace(std::move(key));
  } else if (auto pad =
                 ensure_encrypted_pad(pad_keys, files.key_path, kRoleMaster, key_uid, *name, *dongle, local_pad_len());
             !pad) {
    return Failure(pad.error());
  }

  auto log_exists = file_exists_nofollow(files.log_path);
  if (!log_exists) return fail_at("stat demo otpl", files.log_path, log_exists.error().text);
  const LogIdentity id{key_uid, *name, *dongle, kKeyHeaderLen};
  auto log = *log_exists ? check_demo_log(files.log_path) : create_demo_log(files.log_path, id);
  if (!log) return Failure(log.error());
  return files;
}

std::expected<DemoConfig, std::string> enable_demo_mode(SecretStore& pad_keys, std::optional<KeyFile>* opened) {
  LocalPadLock lock;
  auto config = load_demo_config();
  if (!config) return config;
  // Kept from before the changes for the comparison at the end. A second enable with uid, names
  // and flag in place finds both equal and writes nothing.
  const DemoConfig loaded = *config;
  // Only a blank uid is replaced. One that is present but does not parse ends in the error below,
  // because a newly drawn uid would not match a key file that already exists.
  if (is_blank(config->key_uid_hex)) {
    KeyUid fresh{};
    os_random(fresh);
    config->key_uid_hex = key_uid_to_hex(fresh);
  }
  config->enabled = true;
  if (is_blank(config->key_name)) config->key_name = std::string(kDemoName);
  if (is_blank(config->dongle_name)) config->dongle_name = std::string(kDemoName);
  // A stored uid and a fresh one take the same way through the parser, so the text that gets saved
  // is known to read back.
  auto uid = parse_key_uid_hex(config->key_uid_hex);
  if (!uid) return Failure(uid.error());
  if (auto files = ensure_demo_files(pad_keys, *uid, config->key_name, config->dongle_name, opened); !files)
    return Failure(files.error());
  // A configuration that was already so is not written again.
  if (*config != loaded)
    if (auto saved = save_demo_config(*config); !saved) return Failure(saved.error());
  return config;
}

// Works from the configuration and the environment alone and takes no lock. It fails only when the
// uid or one of the names does not parse.
std::expected<DongleRecord, std::string> demo_key_source(const DemoConfig& config) {
  auto uid = parse_key_uid_hex(config.key_uid_hex);
  if (!uid) return Failure(uid.error());
  auto name = parse_key_name8(config.key_name);
  if (!name) return Failure(name.error());
  auto dongle = parse_key_name8(config.dongle_name);
  if (!dongle) return Failure(dongle.error());
  const DemoFiles files = demo_file_paths(*uid);
  DongleRecord r;
  r.mount_point = demo_root();
  r.key_path = files.key_path;
  r.log_path = files.log_path;
  // Set without looking. It holds once ensure_demo_files has succeeded, because that leaves a log
  // in place.
  r.log_present = true;
  r.key_uid = *uid;
  r.role = DongleRole{DongleRoleKind::Master, kRoleMaster};
  r.pad_bytes = local_pad_len();
  r.key_len = local_pad_len();
  r.key_name = *name;
  r.dongle_name = *dongle;
  r.drive_label = "Demo";
  return r;
}

// Relaxed order is enough, as the length publishes no other data. ensure_demo_files reads it more
// than once, so set it before work on the pad starts, not during it.
std::uint64_t local_pad_len() { return g_local_pad_len.load(std::memory_order_relaxed); }
void set_local_pad_len(std::uint64_t len) { g_local_pad_len.store(len, std::memory_order_relaxed); }

}  // namespace qs
