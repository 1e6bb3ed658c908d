/*
 * Clones a MASTER pad onto another drive in two steps joined by a random handle.
 * read_master_pad_to_ram checks the source drive against the signed-in master and stores its pad,
 * names and, on request, its log in state.pad_handles. provision_backup_to_usb looks the handle up
 * and writes a log and a key file to the target; the entry stays, so it can serve several targets
 * until clear_pad_handle drops it. Entries are shared pointers, so a backup under way keeps its
 * pad even when the handle is cleared meanwhile.
 */
#include "drives/backup_drive.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "drives/drive_target.hpp"
#include "files/whole_file.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/drive_files.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/pad_log.hpp"
#include "key_pad/pad_usage_memory.hpp"
#include "platform/hidden_file.hpp"
#include "vault/catalogue/vdir_file.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// Gives nothing, not an error, when the log is missing, unreadable or too short. The backup then
// goes ahead without the copied catalogue, and backup_log starts from a fresh header.
std::optional<SecretBytes> capture_log(const fs::path& log_path) {
  std::error_code ec;
  if (!fs::is_regular_file(log_path, ec)) return std::nullopt;
  auto bytes = read_whole_file(to_long_path(log_path));
  if (!bytes) {
    diag_line(fmt::format("[backup] could not read source .otpl ({}) — skipping VDIR copy", bytes.error().text));
    return std::nullopt;
  }
  SecretBytes held(*bytes);
  std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
  // backup_log takes the first LogHeader::SIZE bytes of the copy without a check of its own, so
  // shorter logs must be turned away here.
  if (held.size() < LogHeader::SIZE) {
    diag_line("[backup] source .otpl is shorter than LogHeader::SIZE — skipping VDIR copy");
    return std::nullopt;
  }
  return held;
}

// The log the backup gets: the held copy, or a fresh header, with `used` at
// the pad's usable length. Two drives of one pad that each counted on their
// own would hand out the same ranges; the backup hands out none: every range
// its MASTER hands out lies below its `used`, so it decrypts them all, and it
// writes OCV3 files and vault files, which take no range.
std::expected<std::vector<std::uint8_t>, std::string> backup_log(const PadHandle& held, const DriveTarget& target,
                                                                 const Name8& dongle_name) {
  // Taking the larger value keeps the counter from going back: with a usable length of 800 and a
  // target whose old log stood at 900, `used` becomes 900.
  const std::uint64_t used = std::max(usable_pad_len(held.pad.size()), target.old_used);
  if (!held.log_copy) {
    LogHeader fresh = fresh_log_header(LogIdentity{held.key_uid, held.key_name, dongle_name, kKeyHeaderLen});
    fresh.used = used;
    // With no captured log, the catalogue already on the target, if there is one, is carried over
    // behind the fresh header.
    const auto kept = target.old_log ? catalogue_region(*target.old_log) : std::span<const std::uint8_t>{};
    return log_file_bytes(fresh, kept);
  }
  const std::span<const std::uint8_t> copy = held.log_copy->span();
  // The copied log will replace the target's. That can lose something only when the target has a
  // catalogue and it differs from the copied one, so only then are the two decoded and compared.
  if (target.old_log && !catalogue_region(*target.old_log).empty() &&
      !std::ranges::equal(catalogue_region(*target.old_log), catalogue_region(copy))) {
    // The key derives from the last 32 bytes of the pad. The minimum keeps last() within range for
    // a shorter pad.
    const auto tail = held.pad.span().last(std::min<std::size_t>(held.pad.size(), 32));
    auto key = vdir_key_from_tail(tail, LogIdentity{held.key_uid, held.key_name, held.dongle_name, kKeyHeaderLen});
    if (!key) return std::unexpected(key.error().text);
    auto next = vdir_of_log_bytes(copy, key->key.span());
    if (!next) return std::unexpected(fmt::format("Read copied vault directory: {}", next.error().text));
    // A failure to read the old catalogue is not returned at once, unlike one in the copy: it is
    // passed on as the first argument, and check_catalogue_kept decides whether the write may go
    // ahead.
    auto old = vdir_of_log_bytes(*target.old_log, key->key.span());
    auto kept = check_catalogue_kept(
        old ? std::expected<VaultDirectory, std::string>(std::move(*old)) : std::unexpected(old.error().text), *next);
    if (!kept) return std::unexpected(kept.error());
  }
  std::vector<std::uint8_t> bytes(copy.begin(), copy.end());
  auto header = parse_otpl_header(copy.first(LogHeader::SIZE));
  // The header is rewritten only to raise the counter. With `used` at 800, a copy that stands at
  // 500 is set to 800, and one at 800 or above goes out byte for byte.
  if (header && header->used < used) {
    header->used = used;
    return log_file_bytes(*header, catalogue_region(copy));
  }
  return bytes;
}

}  // namespace

std::expected<ReadMasterPadResult, std::string> read_master_pad_to_ram(AppState& state, SecretStore& pad_keys,
                                                                       const std::string& mount_point, bool copy_vdir) {
  if (!is_drive_folder(mount_point)) return std::unexpected(fmt::format("Drive not found: {}", mount_point));
  const fs::path mount(mount_point);
  auto keys = key_files_at_root(mount);
  if (!keys) return std::unexpected(fmt::format("read_dir {}: {}", mount_point, keys.error()));
  if (keys->empty())
    return std::unexpected("No Orvune key file found at the root of this drive. Plug in your master dongle.");
  // When several key files lie at the root, only the first one listed is considered.
  const fs::path& key_path = keys->front();

  KeyFile key = KeyFile::open(key_path, pad_keys);
  if (const IoError* e = key.open_error())
    return std::unexpected(fmt::format("Open {}: {}", path_display(key_path), e->text));
  const auto& parsed = key.parsed_header();
  if (!parsed) {
    if (const auto* io = std::get_if<KeyHeaderError::Io>(&parsed.error().v))
      return std::unexpected(fmt::format("Read header: {}", io->text));
    return std::unexpected(fmt::format("Bad KeyHeader: {}", parsed.error().debug()));
  }
  const KeyHeader& header = *parsed;
  if (header.role != kRoleMaster)
    return std::unexpected("This dongle is not a MASTER and cannot be cloned. Insert your primary dongle.");
  auto master = first_master_dongle(state.dongles);
  if (!master)
    return std::unexpected(
        "No master dongle is currently associated with this session. Sign in with your master before creating a "
        "backup.");
  // The role alone would accept any MASTER drive. Comparing uids ties the pad about to be read to
  // the one this session is signed in with.
  if (master->key_uid != header.key_uid)
    return std::unexpected("The plugged-in dongle does not match the dongle you are signed in with.");
  // Checked before the allocation below, which takes its size from this header field.
  if (header.key_len == 0 || header.key_len > kMaxHeldPadLen)
    return std::unexpected(fmt::format("Pad size {} bytes is out of bounds (max {})", header.key_len, kMaxHeldPadLen));

  auto reader = key.pad();
  if (!reader) return std::unexpected(fmt::format("Read pad bytes: {}", reader.error().text));
  auto held = std::make_shared<PadHandle>();
  held->pad = SecretBytes(static_cast<std::size_t>(header.key_len));
  // The pad begins right after the key header, so the read starts at that offset and takes exactly
  // key_len bytes; a file that ends early fails instead of giving a partial pad.
  if (auto at = (*reader)->seek_to(kKeyHeaderLen); !at)
    return std::unexpected(fmt::format("Read pad bytes: {}", at.error().text));
  if (auto r = (*reader)->read_exact(held->pad.span()); !r)
    return std::unexpected(fmt::format("Read pad bytes: {}", r.error().text));
  held->key_uid = header.key_uid;
  held->key_name = header.key_name;
  held->dongle_name = header.dongle_name;
  // Remembered so that provision_backup_to_usb can refuse the source drive as its own target.
  held->source_mount = mount;

  const fs::path log_path = otpl_log_path(mount, header.key_uid);
  if (copy_vdir) held->log_copy = capture_log(log_path);

  // 16 random bytes give a handle of 32 hex digits, which is the key of the map entry.
  std::array<std::uint8_t, 16> handle_bytes{};
  os_random(handle_bytes);
  ReadMasterPadResult out;
  out.handle = bytes_to_hex(handle_bytes);
  out.key_uid_hex = key_uid_to_hex(header.key_uid);
  out.source_dongle_name_hex = bytes_to_hex(header.dongle_name);
  out.vdir_captured = held->log_copy.has_value();

  SharedPadHandle replaced;
  auto inserted = state.pad_handles.write([&](PadHandles& m) {
    SharedPadHandle& slot = m[out.handle];
    replaced = std::exchange(slot, std::move(held));
  });
  // A pad that was not stored, or an entry it replaced, is wiped here, outside the lock.
  if (!inserted) return std::unexpected(fmt::format("pad_handles lock: {}", inserted.error().text()));
  // `held` has been moved into the map by now, so the length is taken from the header.
  diag_line(fmt::format("[backup] cached pad for key_uid={} ({} bytes, vdir_captured={})", out.key_uid_hex,
                        header.key_len, out.vdir_captured));
  return out;
}

std::expected<ProvisionResult, std::string> provision_backup_to_usb(const AppState& state, const std::string& handle,
                                                                    const std::string& target_mount) {
  if (!is_drive_folder(target_mount)) return std::unexpected(fmt::format("Target drive not found: {}", target_mount));
  const fs::path mount(target_mount);
  // The lock is held just long enough to copy the shared pointer; the slow writing to the drive
  // happens after it is released.
  auto found = state.pad_handles.read([&](const PadHandles& m) -> SharedPadHandle {
    auto it = m.find(handle);
    return it == m.end() ? nullptr : it->second;
  });
  if (!found) return std::unexpected(fmt::format("pad_handles lock: {}", found.error().text()));
  if (!*found) return std::unexpected("Pad handle not found or already cleared.");
  const PadHandle& held = **found;

  // The backup writes a log and a key file at its target, so the drive the pad came from is ruled
  // out before anything is written.
  if (same_folder(mount, held.source_mount)) return std::unexpected(std::string(kSourceDriveText));

  // The copy shares key uid and key name with its source, and this random name is what tells the
  // two apart. It is raw bytes, not [A-Z0-9] text, which is why it is reported in hex.
  Name8 dongle_name{};
  os_random(dongle_name);
  // Inspecting the target and building the log can both refuse, so both come before the first
  // write.
  auto target = inspect_drive_target(mount, SourceKey{held.key_uid, held.dongle_name});
  if (!target) return std::unexpected(target.error());
  auto log = backup_log(held, *target, dongle_name);
  if (!log) return std::unexpected(log.error());

  KeyHeader header;
  header.role = kRoleMaster;
  header.key_uid = held.key_uid;
  header.key_name = held.key_name;
  header.dongle_name = dongle_name;
  header.key_len = held.pad.size();

  const bool copied = held.log_copy.has_value();
  // The log goes first. If it cannot be written, no key file follows, so this call does not put
  // the pad on a drive without the log whose `used` holds it back.
  if (auto w = write_drive_log_file(target->log_path, *log, copied ? "Write copied otpl" : "Write fresh otpl header");
      !w)
    return std::unexpected(w.error());
  // The position lives outside the lambda and advances with each call: requests of 4096 and 4096
  // bytes get offsets 0 and 4096. The requests together must not exceed pad.size(), the length the
  // header states.
  std::size_t at = 0;
  const PadSource from_memory = [&](std::span<std::uint8_t> out) -> IoResult<void> {
    std::copy_n(held.pad.data() + at, out.size(), out.data());
    at += out.size();
    return {};
  };
  if (auto w = write_drive_key_file(target->key_path, header, from_memory); !w) return std::unexpected(w.error());
  // Reached only when both files are written, so a failed attempt records nothing for this name.
  remember_used(held.key_uid, dongle_name, usable_pad_len(held.pad.size()));

  // Hiding is an extra: when it fails, the files are complete all the same, so it is logged and
  // the call still succeeds.
  if (auto h = hide_file(target->key_path); !h)
    diag_line(fmt::format("[backup] warn: could not hide .dat: {}", h.error()));
  if (auto h = hide_file(target->log_path); !h)
    diag_line(fmt::format("[backup] warn: could not hide .otpl: {}", h.error()));
  const std::string name_hex = bytes_to_hex(dongle_name);
  diag_line(fmt::format("[backup] wrote backup dongle: {} (dongle_name={})", path_display(target->key_path), name_hex));
  return ProvisionResult{path_display(target->key_path), path_display(target->log_path), key_uid_to_hex(held.key_uid),
                         name_hex};
}

// An unknown handle gives false, not an error, so clearing twice is harmless. The entry is moved
// out to `removed`, so if this was the last reference the pad is freed after the lock is released.
std::expected<bool, std::string> clear_pad_handle(AppState& state, std::string_view handle) {
  SharedPadHandle removed;
  auto done = state.pad_handles.write([&](PadHandles& m) {
    auto it = m.find(handle);
    if (it == m.end()) return false;
    removed = std::move(it->second);
    m.erase(it);
    return true;
  });
  if (!done) return std::unexpected(fmt::format("pad_handles lock: {}", done.error().text()));
  return *done;
}

}  // namespace qs
