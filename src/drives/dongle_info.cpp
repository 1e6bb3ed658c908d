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
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const DongleInfo& i) {
  auto optional = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["mount_point"] = i.mount_point;
  j["key_path"] = i.key_path;
  j["log_path"] = i.log_path;
  j["log_present"] = i.log_present;
  j["key_uid_hex"] = i.key_uid_hex;
  j["role"] = i.role;
  j["pad_bytes"] = i.pad_bytes;
  j["key_len"] = i.key_len;
  j["dongle_name"] = i.dongle_name;
  j["dongle_name_hex"] = i.dongle_name_hex;
  j["key_name"] = i.key_name;
  j["is_demo"] = i.is_demo;
  j["drive_label"] = optional(i.drive_label);
  j["drive_capacity"] = optional(i.drive_capacity);
  j["drive_filesystem"] = optional(i.drive_filesystem);
  return j;
}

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
  i.dongle_name_hex = hex_lower(r.dongle_name);
  i.key_name = name8_text(r.key_name);
  i.is_demo = same_path_components(r.mount_point, demo_root());
  i.drive_label = r.drive_label;
  i.drive_capacity = r.drive_capacity;
  i.drive_filesystem = r.drive_filesystem;
  return i;
}

}  // namespace qs
