/*
 * Turns a scanned key-drive record into plain text and numbers for the page, using the smaller
 * functions here for the role, the two names and the local-pad test. There is no error result:
 * unreadable name bytes and unknown roles come out as substitute text.
 */
#include "drives/dongle_info.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "demo_mode/demo_root.hpp"
#include "key_pad/key_header.hpp"

namespace qs {
namespace {

std::vector<std::filesystem::path> significant_components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p) {
    // A leading "." is kept, so "./a" and "a" differ, while "/mnt/./a/" equals "/mnt/a". Nothing
    // is looked up on disk, so ".." and links are not resolved.
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

// Goes by the raw byte, not the kind, because the scan gives every role other than master the kind
// Slave.
std::string dongle_role_text(const DongleRole& role) {
  if (role.byte == kRoleMaster) return "MASTER";
  if (role.byte == kRoleSlave) return "SLAVE";
  return fmt::format("UNKNOWN({})", role.byte);
}

std::string name8_text(const Name8& name) {
  std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return significant_components(a) == significant_components(b);
}

DongleInfo dongle_record_to_dto(const DongleRecord& r) {
  DongleInfo i;
  i.mount_point = path_display(r.mount_point);
  i.key_path = path_display(r.key_path);
  i.log_path = path_display(r.log_path);
  i.log_present = r.log_present;
  i.key_uid_hex = key_uid_to_hex(r.key_uid);
  i.role = dongle_role_text(r.role);
  i.pad_bytes = r.pad_bytes;
  i.key_len = r.key_len;
  i.dongle_name = name8_text(r.dongle_name);
  // The text form can lose bytes, so the hex keeps all eight as 16 digits.
  i.dongle_name_hex = hex_lower(r.dongle_name);
  i.key_name = name8_text(r.key_name);
  i.is_demo = same_path_components(r.mount_point, demo_root());
  i.drive_label = r.drive_label;
  i.drive_capacity = r.drive_capacity;
  i.drive_filesystem = r.drive_filesystem;
  return i;
}

}  // namespace qs
