#pragma once
// The vault catalogue ("VDIR") as stored behind the pad-usage log's header:
// a 43-byte body header, the vault entries, the location entries, then a
// 32-byte HMAC-SHA256 tag of the body under the catalogue key.
//
// Body header: "VDIR", version (1 or 2 read, 2 written), generation u32,
// vault_count u16, location_count u16, created_unix u64, updated_unix u64,
// 14 reserved bytes kept as read. Strings are a u16 byte length and UTF-8.
// Booleans are one byte, written 0 or 1, read non-zero as true.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_cursor.hpp"
#include "base/io_error.hpp"
#include "crypto/hmac.hpp"
#include "key_pad/pad_log.hpp"

namespace qs {

// The catalogue starts right behind the log header.
inline constexpr std::size_t kVdirOffset = LogHeader::SIZE;
inline constexpr std::size_t kVdirHeaderLen = 43;
inline constexpr std::size_t kVdirReservedLen = 14;
inline constexpr std::size_t kVdirReservedOffset = 29;
static_assert(4 + 1 + 4 + 2 + 2 + 8 + 8 == kVdirReservedOffset);
static_assert(kVdirReservedOffset + kVdirReservedLen == kVdirHeaderLen);
inline constexpr std::size_t kVdirTagLen = kHmacSha256Bytes;
static_assert(kVdirTagLen == 32);
inline constexpr std::uint8_t kVdirVersion1 = 1;
inline constexpr std::uint8_t kVdirVersion2 = 2;
// Strings and both entry lists are counted in u16.
inline constexpr std::size_t kVdirMaxStringBytes = 65535;
inline constexpr std::size_t kVdirMaxEntries = 65535;
// The fixed bytes of a location entry before its locator, and the last
// location number and priority.
inline constexpr std::size_t kLocationFixedLead = 13;
static_assert(8 + 2 + 1 + 1 + 1 == kLocationFixedLead);
inline constexpr std::uint16_t kMaxTargetId = 65535;
inline constexpr std::uint8_t kMaxPriority = 255;

enum class LocationKind : std::uint8_t { Local = 0, ExternalDrive = 1, GoogleDrive = 2, Dropbox = 3, OneDrive = 4 };
inline constexpr std::uint8_t kMaxLocationKind = 4;

// "Local", "ExternalDrive", "GoogleDrive", "Dropbox", "OneDrive".
std::string_view location_kind_name(LocationKind kind);
// Values above 4 have no kind.
std::optional<LocationKind> location_kind_from_byte(std::uint8_t value);

struct VaultEntry {
  std::uint64_t vault_id = 0;
  std::string name;
  std::uint32_t entry_version = 1;
  std::uint64_t created_unix = 0;
  std::uint64_t updated_unix = 0;
  std::uint16_t storage_count = 0;
  bool requires_pin = false;
  bool requires_totp = false;
  bool deleted = false;

  friend bool operator==(const VaultEntry&, const VaultEntry&) = default;
};

struct LocationEntry {
  std::uint64_t vault_id = 0;
  std::uint16_t target_id = 0;
  LocationKind kind = LocationKind::Local;
  std::uint8_t priority = 0;
  bool active = false;
  std::string locator;
  std::string display_name;
  std::uint64_t created_unix = 0;
  std::uint64_t updated_unix = 0;
  bool deleted = false;

  friend bool operator==(const LocationEntry&, const LocationEntry&) = default;
};

struct VaultDirectory {
  // As read; 1 for a catalogue made empty in memory (it carries no
  // second-factor flags). Every save writes version 2.
  std::uint8_t version = kVdirVersion1;
  std::uint32_t generation = 0;
  std::uint16_t vault_count = 0;
  std::uint16_t location_count = 0;
  std::uint64_t created_unix = 0;
  std::uint64_t updated_unix = 0;
  std::array<std::uint8_t, kVdirReservedLen> reserved{};
  std::vector<VaultEntry> vaults;
  std::vector<LocationEntry> locations;

  friend bool operator==(const VaultDirectory&, const VaultDirectory&) = default;
};

// The parsing steps, each reading from the cursor. Every failure is invalid
// data: "buffer underflow", "VDIR bad magic", "unsupported VDIR version {}",
// "utf8: {}", "bad location kind".
IoResult<VaultDirectory> parse_vdir_header(ByteCursor& cur);
IoResult<VaultEntry> parse_vault_entry_v1(ByteCursor& cur);
IoResult<VaultEntry> parse_vault_entry_v2(ByteCursor& cur);
IoResult<LocationEntry> parse_location_entry(ByteCursor& cur);
IoResult<std::string> read_u16_string(ByteCursor& cur);

// The whole body: header, then the counted entries; bytes left behind the
// last location entry are ignored.
IoResult<VaultDirectory> parse_vdir_body(std::span<const std::uint8_t> body);

// The body in the version-2 layout. A string longer than 65,535 bytes is cut
// at the last character boundary within that length. Refused (invalid input)
// instead of writing bytes that would not read back: counts that differ from
// the lists ("VDIR counts do not match its entries") and text that is not
// UTF-8 ("VDIR text not utf8").
IoResult<std::vector<std::uint8_t>> serialize_vdir(const VaultDirectory& dir);

// HMAC-SHA256 of the bytes under the catalogue key.
HmacSha256Tag vdir_hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> bytes);

}  // namespace qs
