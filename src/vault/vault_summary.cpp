/*
 * Condenses a vault's parsed metadata file into one flat summary and writes that summary as JSON.
 * The vault id becomes 16 hex digits on the way, and the time comes from the file record, not from
 * the metadata inside it.
 */
#include "vault/vault_summary.hpp"

#include "base/paths.hpp"
#include "vault/store_layout.hpp"

namespace qs {

using Json = nlohmann::ordered_json;

VaultSummary vault_summary_of(const std::filesystem::path& metadata_path, const MetadataFile& file) {
  const VaultMetadata& m = file.metadata;
  // Filled by position: swapping the two neighbouring flags would still compile and report the
  // wrong factor.
  return VaultSummary{path_display(metadata_path), object_id_hex(m.vault_id), m.directory_version, m.name,
                      m.requires_pin,              m.requires_totp,           file.written_unix,   m.locations};
}

Json to_json(const MetadataLocation& l) {
  Json j = Json::object();
  j["target_id"] = l.target_id;
  j["kind"] = l.kind;
  j["priority"] = l.priority;
  j["active"] = l.active;
  j["locator"] = l.locator;
  j["display_name"] = l.display_name;
  return j;
}

Json to_json(const VaultSummary& s) {
  Json j = Json::object();
  j["metadata_path"] = s.metadata_path;
  j["vault_id_hex"] = s.vault_id_hex;
  j["directory_version"] = s.directory_version;
  j["name"] = s.name;
  j["requires_pin"] = s.requires_pin;
  j["requires_totp"] = s.requires_totp;
  j["updated_unix"] = s.updated_unix;
  // Starts as an array, so a vault without locations gives [] and not null.
  Json locations = Json::array();
  for (const auto& l : s.locations) locations.push_back(to_json(l));
  j["locations"] = std::move(locations);
  return j;
}

}  // namespace qs
