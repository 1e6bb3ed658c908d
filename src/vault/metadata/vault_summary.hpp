#pragma once
// One vault described by a metadata.dat that was found and opened, as the
// page sees it in an import scan.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fields.hpp"
#include "vault/metadata/metadata_file.hpp"

namespace qs {

struct VaultSummary {
  std::string metadata_path;
  std::string vault_id_hex;  // 16 lower-case hex digits
  std::uint32_t directory_version = 0;
  std::string name;
  bool requires_pin = false;
  bool requires_totp = false;
  std::uint64_t updated_unix = 0;  // the file's written time
  std::vector<MetadataLocation> locations;

  friend bool operator==(const VaultSummary&, const VaultSummary&) = default;
};

constexpr auto record_description(RecordTag<VaultSummary>) {
  return describe_record<VaultSummary>(
      "VaultSummary", field("metadata_path", &VaultSummary::metadata_path),
      field("vault_id_hex", &VaultSummary::vault_id_hex), field("directory_version", &VaultSummary::directory_version),
      field("name", &VaultSummary::name), field("requires_pin", &VaultSummary::requires_pin),
      field("requires_totp", &VaultSummary::requires_totp), field("updated_unix", &VaultSummary::updated_unix),
      field("locations", &VaultSummary::locations));
}

VaultSummary vault_summary_of(const std::filesystem::path& metadata_path, const MetadataFile& file);

// target_id, kind, priority, active, locator, display_name.

}  // namespace qs
