#pragma once
// One key drive of the last scan: a key file found at a volume root, or the
// local pad standing in for a drive. Plain values, copied freely.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/hex.hpp"

namespace qs {

enum class DongleRoleKind : std::uint8_t { Master, Slave };

// The role as the key file states it, with the byte that is stored there.
struct DongleRole {
  DongleRoleKind kind = DongleRoleKind::Master;
  std::uint8_t byte = 1;

  bool is_master() const { return kind == DongleRoleKind::Master; }
  friend bool operator==(const DongleRole&, const DongleRole&) = default;
};

struct DongleRecord {
  std::filesystem::path mount_point;
  std::filesystem::path key_path;
  std::filesystem::path log_path;
  bool log_present = false;
  KeyUid key_uid{};
  DongleRole role;
  std::uint64_t pad_bytes = 0;
  // Always the same value as pad_bytes: both come from the header's key_len.
  std::uint64_t key_len = 0;
  Name8 dongle_name{};
  Name8 key_name{};
  std::optional<std::string> drive_label;
  std::optional<std::uint64_t> drive_capacity;
  std::optional<std::string> drive_filesystem;

  friend bool operator==(const DongleRecord&, const DongleRecord&) = default;
};

}  // namespace qs
