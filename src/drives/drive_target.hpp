#pragma once
// A drive about to receive a key file: what it already holds, the refusals
// that keep another pad (or the source itself) from being overwritten, and the
// log the new key file gets, which never lowers a `used` counter already
// there and never drops a catalogue that would be lost.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "key_pad/pad_log.hpp"
#include "vault/catalogue/vdir_format.hpp"

namespace qs {

inline constexpr std::string_view kForeignKeyText =
    "This USB already contains a different Orvune key. Please pick a blank drive.";
inline constexpr std::string_view kSourceDriveText =
    "This drive holds the key you are copying from. Please pick another drive.";
// Followed by " ({cause})" when the drive's catalogue can't be read.
inline constexpr std::string_view kCatalogueLossText =
    "This USB already holds vaults of this key that would be lost. Please pick a blank drive.";

struct DriveTarget {
  std::filesystem::path key_path;
  std::filesystem::path log_path;
  // The key file there carries the same key uid.
  bool same_key = false;
  // The whole log of this key uid already there, when there is one.
  std::optional<std::vector<std::uint8_t>> old_log;
  // Its `used` counter (0 without a log).
  std::uint64_t old_used = 0;
};

// The key of the pad a drive is provisioned from, as the refusals need it.
struct SourceKey {
  KeyUid key_uid{};
  // The source's own drive name: a key file at the target with this uid and
  // this name is the source itself.
  Name8 dongle_name{};
};

// The path names a folder (links followed): a drive that can be written to.
bool is_drive_folder(const std::filesystem::path& path);
// The two paths name one folder: the same file when both exist, else the
// same path components.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Looks at <mount>/.USBKEY01.dat and the log of the source's key uid. Refused:
// a key file there of another key uid (kForeignKeyText; a file whose header
// does not parse is overwritten), any key file at the root that is the source
// itself (kSourceDriveText), and a log of this key uid that exists but can't
// be read or whose header does not parse ("Read existing log '{}': {}").
std::expected<DriveTarget, std::string> inspect_drive_target(const std::filesystem::path& mount,
                                                             const SourceKey& source);

// The catalogue part of a whole log: bytes 96 on (empty for a shorter log).
std::span<const std::uint8_t> catalogue_region(std::span<const std::uint8_t> log);
// The header, then the catalogue region, as one log file.
std::vector<std::uint8_t> log_file_bytes(const LogHeader& header, std::span<const std::uint8_t> catalogue);
// Every vault and location of `old` that is not soft-deleted is in `next`:
// a vault with the same id, creation time and name; a location with the same
// vault id, target id, creation time and locator. Catalogues that went apart
// can reuse an id for another vault, so the id alone does not say.
bool keeps_entries(const VaultDirectory& old, const VaultDirectory& next);
// The refusal when replacing the drive's catalogue by `next` would lose
// entries; `old_catalogue` is nothing when it could not be read (its cause).
std::expected<void, std::string> check_catalogue_kept(const std::expected<VaultDirectory, std::string>& old_catalogue,
                                                      const VaultDirectory& next);

}  // namespace qs
