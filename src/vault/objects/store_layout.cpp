#include "vault/objects/store_layout.hpp"

#include <fmt/format.h>

namespace qs {

namespace fs = std::filesystem;

std::string object_id_hex(std::uint64_t id) { return fmt::format("{:016x}", id); }

fs::path vault_folder(const fs::path& locator, std::uint64_t vault_id) {
  return locator / kStoreFolderName / (std::string(kVaultFolderPrefix) + object_id_hex(vault_id));
}

fs::path node_folder(const fs::path& vault_folder) { return vault_folder / kNodeFolderName; }
fs::path blob_folder(const fs::path& vault_folder) { return vault_folder / kBlobFolderName; }
fs::path sys_folder(const fs::path& vault_folder) { return vault_folder / kSysFolderName; }

fs::path node_path(const fs::path& vault_folder, std::uint64_t node_id) {
  const std::string h = object_id_hex(node_id);
  return node_folder(vault_folder) / h.substr(0, 2) / (h + std::string(kNodeExtension));
}

fs::path blob_dir(const fs::path& vault_folder, std::uint64_t file_id) {
  const std::string h = object_id_hex(file_id);
  return blob_folder(vault_folder) / h.substr(0, 2) / h.substr(2, 2) / h;
}

fs::path blob_path(const fs::path& vault_folder, std::uint64_t file_id, std::uint64_t blob_id) {
  return blob_dir(vault_folder, file_id) / (object_id_hex(blob_id) + std::string(kBlobExtension));
}

}  // namespace qs
