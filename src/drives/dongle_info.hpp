#pragma once
// DongleInfo: a key-drive record as the page sees it, and the small rules it
// is built with.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/hex.hpp"
#include "base/record_fields.hpp"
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

constexpr auto record_description(RecordTag<DongleInfo>) {
  return describe_record<DongleInfo>(
      "DongleInfo", field("mount_point", &DongleInfo::mount_point), field("key_path", &DongleInfo::key_path),
      field("log_path", &DongleInfo::log_path), field("log_present", &DongleInfo::log_present),
      field("key_uid_hex", &DongleInfo::key_uid_hex), field("role", &DongleInfo::role),
      field("pad_bytes", &DongleInfo::pad_bytes), field("key_len", &DongleInfo::key_len),
      field("dongle_name", &DongleInfo::dongle_name), field("dongle_name_hex", &DongleInfo::dongle_name_hex),
      field("key_name", &DongleInfo::key_name), field("is_demo", &DongleInfo::is_demo),
      field("drive_label", &DongleInfo::drive_label), field("drive_capacity", &DongleInfo::drive_capacity),
      field("drive_filesystem", &DongleInfo::drive_filesystem));
}

// The fields in record order; absent optionals are null.

DongleInfo dongle_record_to_dto(const DongleRecord& record);

// "MASTER", "SLAVE", or "UNKNOWN(<byte in decimal>)" for any other role byte.
std::string dongle_role_text(const DongleRole& role);
// An 8-byte header name as text: invalid UTF-8 becomes U+FFFD, trailing NULs go.
std::string name8_text(const Name8& name);
// Two paths name the same place when their components are equal; empty and
// "." components (a doubled or trailing separator) do not count.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace qs
