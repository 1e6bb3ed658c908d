/*
 * Copies the fields of an opened metadata file into the flat summary, turning the path and the
 * vault id into text.
 */
#include "vault/metadata/vault_summary.hpp"

#include "base/paths.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {

using Json = nlohmann::ordered_json;

VaultSummary vault_summary_of(const std::filesystem::path& metadata_path, const MetadataFile& file) {
  const VaultMetadata& m = file.metadata;
  // The values are positional and must follow the struct's field order; swapping the two bools
  // would still compile.
  return VaultSummary{path_display(metadata_path),
                      object_id_hex(m.vault_id),
                      m.directory_version,
                      m.name,
                      m.requires_pin,
                      m.requires_totp,
                      file.written_unix,
                      m.locations};
}

}  // namespace qs
