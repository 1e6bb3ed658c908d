#pragma once
// DongleInfo: a key-drive record as the page sees it, and the small rules it
// is built with.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/hex.hpp"
#include "state/dongle_record.hpp"

namespace qs {

struct DongleInfo {
  std::string mount_point;
  std::string key_path;
  std::string log_path;
  bool log_present = false;
  std::string key_uid_hex;
  std::string role;
  std::uint64_t pad_bytes = 0;
  std::uint64_t key_len = 0;
  std::string dongle_name;
  std::string dongle_name_hex;
  std::string key_name;
  // The record is the local pad: its mount point is the local pad's folder.
  bool is_demo = false;
  std::optional<std::string> drive_label;
  std::optional<std::uint64_t> drive_capacity;
  std::optional<std::string> drive_filesystem;

  friend bool operator==(const DongleInfo&, const DongleInfo&) = default;
};

// The fields in record order; absent optionals are null.
nlohmann::ordered_json to_json(const DongleInfo& info);

DongleInfo dongle_record_to_dto(const DongleRecord& record);

// "MASTER", "SLAVE", or "UNKNOWN(<byte in decimal>)" for any other role byte.
std::string dongle_role_text(const DongleRole& role);
// An 8-byte header name as text: invalid UTF-8 becomes U+FFFD, trailing NULs go.
std::string name8_text(const Name8& name);
// Two paths name the same place when their components are equal; empty and
// "." components (a doubled or trailing separator) do not count.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qs
