/*
 * Builds the paths of a vault's folders, nodes and blobs from their ids, without touching the
 * disk. Each id becomes 16 hex digits, and the leading digits also name the folders in between,
 * which spreads the entries.
 */
#include "vault/objects/store_layout.hpp"

#include <fmt/format.h>

namespace qs {

namespace fs = std::filesystem;

// Padded with zeros to 16 digits, so 1 gives 0000000000000001 and the substr calls below always
// find their digits.
std::string object_id_hex(std::uint64_t id) { return fmt::format("{:016x}", id); }

fs::path vault_folder(const fs::path& locator, std::uint64_t vault_id) {
  return locator / kStoreFolderName / (std::string(kVaultFolderPrefix) + object_id_hex(vault_id));
}

namespace {

// base / rel for a relative `rel` of plain names, as one text: the path is
// split into its parts once, not once for each name appended.
fs::path below(const fs::path& base, std::string_view rel) {
  const std::string& text = base.native();
  // An empty base has no last character to look at, and a slash in front would make the result
  // absolute.
  if (text.empty()) return fs::path(rel);
  std::string out;
  out.reserve(text.size() + 1 + rel.size());
  out += text;
  if (text.back() != '/') out += '/';
  out += rel;
  return fs::path(std::move(out));
}

}  // namespace

fs::path node_folder(const fs::path& vault_folder) { return vault_folder / kNodeFolderName; }
fs::path blob_folder(const fs::path& vault_folder) { return vault_folder / kBlobFolderName; }
fs::path sys_folder(const fs::path& vault_folder) { return vault_folder / kSysFolderName; }

fs::path node_path(const fs::path& vault_folder, std::uint64_t node_id) {
  const std::string h = object_id_hex(node_id);
  return below(vault_folder, fmt::format("{}/{}/{}{}", kNodeFolderName, h.substr(0, 2), h, kNodeExtension));
}

// Id 0xab12000000000000 lands in ab/12/ab12000000000000 below the blob folder.
fs::path blob_dir(const fs::path& vault_folder, std::uint64_t file_id) {
  const std::string h = object_id_hex(file_id);
  return below(vault_folder, fmt::format("{}/{}/{}/{}", kBlobFolderName, h.substr(0, 2), h.substr(2, 2), h));
}

// Spells out the layout of blob_dir again, so the two must change together.
fs::path blob_path(const fs::path& vault_folder, std::uint64_t file_id, std::uint64_t blob_id) {
  const std::string h = object_id_hex(file_id);
  return below(vault_folder, fmt::format("{}/{}/{}/{}/{:016x}{}", kBlobFolderName, h.substr(0, 2), h.substr(2, 2), h,
                                         blob_id, kBlobExtension));
}

}  // namespace qs
