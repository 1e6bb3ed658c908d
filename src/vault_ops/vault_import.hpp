#pragma once
// One plaintext file stored as a new file entry of a vault: a sealed blob and
// a sealed file node, written to the vault's primary location and then, as
// far as they succeed, to every other active and online location.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "key_pad/integrity_keys.hpp"
#include "key_pad/drive_keys.hpp"

namespace qs {

struct VaultFileRequest {
  // The MASTER drive (its log path and the key uid objects are bound to) and
  // its open key file.
  DriveKey& master;
  // The integrity keys of that drive's key file.
  const IntegrityKeys& keys;
  // The key file's pad length (key_len of its header).
  std::uint64_t key_len = 0;
  std::uint64_t vault_id = 0;
  std::uint64_t parent_id = 1;
  // The plaintext, used as given.
  const std::filesystem::path& input;
};

// Returns the new file node's path at the primary. Texts, in the order of
// the steps: "list locations: {}", the no-location text, "parent folder not
// found: {:016x}", "parent folder is not a valid DirNode: {:016x}", "parent
// folder node is not folder {:016x} of vault {:016x}", "stat node '{}': {}",
// "failed to allocate unique file_id", "stat blob '{}': {}", "failed to
// allocate unique object_id", the seed and key texts of the stage-1
// objects, "read plaintext '{}': {}", then the sealing and atomic_write_file
// texts. Both objects are sealed before anything is written; the blob is
// written before the node. Failures at a mirror are ignored.
std::expected<std::filesystem::path, std::string> encrypt_file_into_vault(const VaultFileRequest& request);

}  // namespace qs
