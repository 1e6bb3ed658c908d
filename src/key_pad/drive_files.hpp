#pragma once
// The files at the root of a key drive that this program writes: the key file
// ".USBKEY01.dat" and the pad-usage log beside it. Both are written the one
// way files are replaced here (files/temp_file.hpp): a new temporary file,
// created exclusively with mode 0600, written in full, flushed, moved over the
// target with one rename(2) and the folder flushed, so a reader (a rescan)
// sees the old file or the new one, never a partial one, and never a moment
// without a key file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "key_pad/encrypted_pad.hpp"
#include "key_pad/key_header.hpp"

namespace qs {

inline constexpr std::string_view kDriveKeyFileName = ".USBKEY01.dat";
inline constexpr std::string_view kDriveKeyName = "USBKEY01";
static_assert(kDriveKeyName.size() == 8);
// The pad is copied through one buffer of this size.
inline constexpr std::size_t kPadCopyBufferLen = 1024 * 1024;

// <root>/.USBKEY01.dat
std::filesystem::path drive_key_path(const std::filesystem::path& root);
// <root>/"." + the key uid as 32 upper-case hex digits + ".otpl"
std::filesystem::path otpl_log_path(const std::filesystem::path& root, const KeyUid& key_uid);
// The header of the key file at path (not through a link), when the file
// opens and its first 128 bytes read in full and form a valid key header
// (magic, version 1, role 1 or 2, checksum); nothing on any failure.
std::optional<KeyHeader> key_header_at(const std::filesystem::path& path);
// key_header_at gives a header.
bool is_key_file(const std::filesystem::path& path);
// The key files directly at the root (regular files, links not followed,
// names ending in ".dat" in any case, valid headers): ".USBKEY01.dat" first,
// then the others in the byte order of their names. An unreadable root:
// the listing's error text.
std::expected<std::vector<std::filesystem::path>, std::string> key_files_at_root(const std::filesystem::path& root);

// Writes the header, then header.key_len pad bytes drawn from `pad` in steps
// of at most kPadCopyBufferLen (one wiped buffer), and moves the file over
// key_path. Texts: "Create {tmp}: {}", "Write header: {}", "Read pad: {}",
// "Write pad: {}", "Sync pad: {}", "Rename pad into place: {}". On failure
// the temporary file is removed and key_path is as it was.
std::expected<void, std::string> write_drive_key_file(const std::filesystem::path& key_path, const KeyHeader& header,
                                                      const PadSource& pad);
// Writes exactly these bytes as the log at log_path, the same way. Texts:
// "Create {tmp}: {}", "{write_step}: {}", "Sync otpl: {}",
// "Rename otpl into place: {}".
std::expected<void, std::string> write_drive_log_file(const std::filesystem::path& log_path,
                                                      std::span<const std::uint8_t> bytes, std::string_view write_step);

}  // namespace qs
