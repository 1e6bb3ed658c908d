/*
 * Opens a drive's key file and derives the integrity keys from its tail, keeping them in the
 * handle so that later calls return them without reading the tail again.
 */
#include "key_pad/drive_keys.hpp"

namespace qs {

DriveKey open_drive_key(const DongleRecord& drive, SecretStore& pad_keys) {
  return DriveKey{drive, KeyFile::open(drive.key_path, pad_keys)};
}

std::expected<KeySet, std::string> keys_of_key_file(KeyFile& key) {
  if (key.keys()) return key.keys();
  auto tail = key.tail();
  if (!tail) return std::unexpected(tail.error());
  const auto bytes = (*tail)->span();
  auto keys = current_integrity_keys() ? keys_for_tail(bytes) : set_integrity_keys_from_tail(bytes);
  if (!keys) return std::unexpected(keys.error().text);
  // Reached only on success, so a failed derivation is tried anew.
  key.set_keys(*keys);
  return std::move(*keys);
}

}  // namespace qs
