#pragma once
// Backup key drives through a pad held in memory: the MASTER's pad is read
// into AppState::pad_handles under a random handle, the user swaps drives, and
// the held pad is written as a second MASTER of the same pad (same key uid and
// key name, a new random drive name) onto each target, until the handle is
// cleared.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "drives/provision_records.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"

namespace qs {

// A held pad holds 1 to this many bytes.
inline constexpr std::uint64_t kMaxHeldPadLen = 64 * 1024 * 1024;
static_assert(kMaxHeldPadLen == 67108864);

// Reads the MASTER key file at the drive's root (".USBKEY01.dat" first, then
// the other key files in name order) through the pad reader, so a
// chunk-encrypted pad (the local pad's) is held as its plain bytes. It must be
// the key of the first MASTER of the key-drive list. With copy_vdir the
// whole log is held as well. Every buffer that held pad bytes is wiped.
std::expected<ReadMasterPadResult, std::string> read_master_pad_to_ram(AppState& state, SecretStore& pad_keys,
                                                                       const std::string& mount_point, bool copy_vdir);

// Writes the held pad as a MASTER key file with a new drive name onto the
// target, with a log beside it: the held log copy, or a fresh header, whose
// `used` is the pad's usable length (or the target's own when higher). A
// backup hands out no pad range, so it never hands out one its MASTER can;
// it decrypts every file of the pad and writes OCV3 and vault files. A target holding another key, or
// the source key itself, or a catalogue of this key that the copy would lose,
// is refused and left unchanged. The log is in place before the key file.
std::expected<ProvisionResult, std::string> provision_backup_to_usb(const AppState& state, const std::string& handle,
                                                                    const std::string& target_mount);

// True when a held pad was removed (and wiped), false when none was held there.
std::expected<bool, std::string> clear_pad_handle(AppState& state, std::string_view handle);

}  // namespace qs
