/*
 * Answers how much of a key drive's pad is spent, and sets aside the next stretch of pad for one
 * file. Both commands start from the drives listed in the application state, read the key header
 * for the pad's size and the log beside it for how far it is used. The usage query takes the drive
 * of a given key uid or falls back to the first MASTER, while a reservation works with the first
 * MASTER only. A reservation advances the log and then notes the range in the state's record of
 * ranges handed out.
 */
#include "commands/pad_cmds.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/io_error.hpp"
#include "base/parse_int.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "commands/command_texts.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_log.hpp"
#include "key_pad/pad_range.hpp"
#include "key_pad/pad_usage_memory.hpp"
#include "vault/catalogue/vdir_ops.hpp"

namespace qs {

using Json = nlohmann::ordered_json;

namespace {

// Two hex digits for each byte, so 32 digits spell a uid of 16 bytes.
constexpr std::size_t kKeyUidHexLen = 32;

// Follows symbolic links and accepts regular files only, so a directory of that name counts as
// absent. Any failure of stat, a denied permission included, also reads as absent.
bool log_file_present(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(to_long_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<KeyUid, std::string> parse_key_uid_hex_arg(std::string_view text) {
  std::string_view t = trim_ws(text);
  // One prefix goes, not several: "0x0x" before 32 digits leaves 34 characters, which the length
  // check below refuses.
  if (t.starts_with("0x") || t.starts_with("0X")) t.remove_prefix(2);
  if (t.size() != kKeyUidHexLen)
    return std::unexpected(fmt::format("invalid keyUidHex length (expected 32 hex chars): '{}'", t));
  auto uid = decode_key_uid_pairs(t);
  // The error is the index of the failing pair, so index 3 quotes the characters at 6 and 7. The
  // length counts bytes, and a pair may cut a multi-byte character in half, hence the lossy
  // conversion before it goes into the message.
  if (!uid)
    return std::unexpected(fmt::format("invalid keyUidHex byte '{}': {}", utf8_lossy(t.substr(2 * uid.error(), 2)),
                                       int_parse_text(IntParseError::InvalidDigit)));
  return *uid;
}

// A uid that doesn't parse fails the call, but one that matches no drive is answered with ok false
// and a message, as is having no MASTER when no uid was given.
std::expected<PadInfo, std::string> get_pad_usage(const AppState& state,
                                                  const std::optional<std::string>& key_uid_hex) {
  std::optional<DongleRecord> drive;
  if (key_uid_hex) {
    auto uid = parse_key_uid_hex_arg(*key_uid_hex);
    if (!uid) return std::unexpected(std::move(uid.error()));
    drive = dongle_with_key_uid(state.dongles, *uid);
  } else {
    drive = first_master_dongle(state.dongles);
  }
  PadInfo info;
  if (!drive) {
    info.message = "no valid key dongle available";
    return info;
  }
  auto summary = read_key_summary_at(drive->key_path);
  if (!summary) return std::unexpected("read key header: " + summary.error().text);
  info.role = summary->role == KeyRole::Master ? "MASTER" : "SLAVE";
  info.key_len = summary->key_len;
  info.usable_pad_len = usable_pad_len(summary->key_len);
  info.key_path = path_display(drive->key_path);
  info.log_path = path_display(drive->log_path);
  if (log_file_present(drive->log_path)) {
    auto header = read_otpl_header_at(drive->log_path);
    // A log that is there but whose header can't be read still gives ok true; its count starts at
    // 0 and can be raised by the remembered value below.
    info.used = header ? header->used : 0;
    info.ok = true;
    info.log_exists = true;
  } else {
    // Here ok stays false, yet the role, lengths and paths are already filled in, and the used
    // count may still come from memory.
    info.message = "log file not present";
  }
  // A log lost or put back from an older copy shows what this computer saw
  // of the drive, as its next reservation will start there.
  remember_used(summary->key_uid, summary->dongle_name, info.used);
  // The larger count wins: a log at 1000 with 5000 remembered reports 5000.
  info.used = std::max(info.used, remembered_used(summary->key_uid, summary->dongle_name));
  return info;
}

std::expected<PadReservationResult, std::string> reserve_pad_for_file(AppState& state, SecretStore& pad_keys,
                                                                      const std::optional<std::string>& file_path,
                                                                      std::optional<std::uint64_t> vault_id) {
  if (!file_path) return missing_parameter("filePath");
  struct stat st {};
  if (::stat(to_long_path(std::filesystem::path(*file_path)).c_str(), &st) != 0)
    return std::unexpected("stat file: " + errno_text(errno));
  // A directory passes stat, so the type is checked before its size could be taken for a length of
  // pad.
  if (!S_ISREG(st.st_mode)) return std::unexpected("selected path is not a file");
  const auto size = static_cast<std::uint64_t>(st.st_size);

  const auto master = first_master_dongle(state.dongles);
  if (!master) return std::unexpected(std::string(kNoMasterDongle));
  KeyFile key = KeyFile::open(master->key_path, pad_keys);
  if (vault_id) {
    // This check comes before the reservation, so a vault with no location online fails without
    // using up any pad.
    auto rows = vault_locations_from_vdir(key, master->log_path, *vault_id);
    if (!rows) return std::unexpected("list locations: " + rows.error().text);
    if (active_online_locations(*rows).empty()) return std::unexpected(std::string(kNoLocationOnline));
  }
  auto summary = key.summary();
  if (!summary) return std::unexpected("read key header: " + summary.error().text);
  // A header alone does not make a pad: ranges are handed out only of a key
  // file that holds every byte its header claims.
  if (auto ok = key.check_length(); !ok) return std::unexpected("read key file: " + ok.error().text);
  const LogIdentity identity{summary->key_uid, summary->key_name, summary->dongle_name, kKeyHeaderLen};
  const std::uint64_t capacity = usable_pad_len(summary->key_len);
  auto reserved = reserve_otp_range(master->log_path, identity, size, capacity);
  if (!reserved) {
    // The text for an exhausted pad goes out bare, without the prefix that the other reservation
    // failures get.
    if (reserved.error().text == kNoPadLeftText) return std::unexpected(reserved.error().text);
    return std::unexpected("increment log usage: " + reserved.error().text);
  }
  // Noted only once the log has been advanced, so a failed reservation leaves no range in the
  // record.
  record_handed_out_range(state.handed_out_ranges, summary->key_uid,
                          PadRange{reserved->previous, reserved->header.used});

  PadReservationResult out;
  out.file_size = size;
  // Each end of the range is reported under two names. If a reservation for 500 bytes starts at
  // 1000, both start fields hold 1000 and both end fields 1500.
  out.start_offset = out.cur_start_before = reserved->previous;
  out.end_offset = out.cur_start_after = reserved->header.used;
  out.usable_pad_len = capacity;
  out.key_uid_hex = hex16(summary->key_uid);
  out.key_path = path_display(master->key_path);
  out.log_path = path_display(master->log_path);
  return out;
}

void register_pad_commands(Dispatcher& d) {
  d.add("get_pad_usage", keys(opt_text("keyUidHex")),
        [](App& app, std::optional<std::string> uid) { return get_pad_usage(app.state, uid); });
  d.add("reserve_pad_for_file", keys(opt_path("filePath"), opt_u64("vaultId")),
        [](App& app, std::optional<std::string> path, std::optional<std::uint64_t> vault) {
          return reserve_pad_for_file(app.state, *app.platform.secrets, path, vault);
        });
}

}  // namespace qs
