#pragma once
// The legacy vault layout, read only: each object, file or folder, is one
// OCV3 or OCV2 file directly in <vault folder>/d, named by the object's name
// token and ".orvx". The prefix carries the vault id (bytes 24..32) and the
// object id; the sealed header carries the parent id and the folder mark
// (OCV3: plaintext byte 1 and bytes 28..36; OCV2: bytes 178 and 170..178).
//
// Objects are indexed with the integrity keys of the chosen drive's logical
// tail (never the raw last bytes of an encrypted pad). A file is decrypted
// only when its copy at every active and online location verifies in full
// (OCV2: the HMAC over the whole file; OCV3: every chunk authenticated,
// nothing written) and agrees with the primary's on object id and size; it
// is then decrypted as a loose file (formats/loose_decrypt.hpp), which names
// it and replaces a file of that name in its folder, though never one that
// an earlier file of the same command wrote (that file keeps its name and
// the later one takes the first free clash name).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"
#include "vault_ops/vault_context.hpp"
#include "vault_ops/vault_decrypt.hpp"

namespace qs {

inline constexpr std::string_view kLegacyObjectFolderName = "d";
inline constexpr std::string_view kLegacyIndexLog = "vault_fs_index: ";
inline constexpr std::size_t kLegacyNameMax = 240;

// <vault folder>/d
std::filesystem::path legacy_object_folder(const std::filesystem::path& vault_folder);

// The name a header stores: its first min(length, 120) bytes as text
// (invalid sequences become U+FFFD), else "{:016x}.bin" of the header's
// object id. An OCV2 header stores one only when its flags say so (bit 2).
std::string v3_display_name(const HeaderV3& header);
std::string v2_display_name(const HeaderV2& header);

// The display name of an index entry from its recovered name: "/" and "\"
// to "_", white space then "." trimmed (control characters to "_"), "file"
// when nothing is left; ".bin" added without an extension, and for a folder
// a final ".bin" or ".BIN" dropped again; above 240 bytes the stem is cut on
// a character boundary to leave room for "." and the extension, or, when the
// extension alone does not leave room, "{:016x}.bin" of the object id.
std::string legacy_display_name(std::string_view recovered, bool is_folder, std::uint64_t object_id);

// The legacy worker of decrypt_vault_objects: the index of the primary's d
// (unreadable object files are skipped with a "vault_fs_index: " line on
// standard error), the selection, then per placed file, in ascending id
// order, the checks across the locations and the loose-file decryption of
// the primary's copy into its output folder, with the key drive that carries
// the file's key uid. A per-file failure is its entry ("Integrity check
// failed on primary location: {}", "Missing encrypted copy at location
// '{}'", "Integrity check failed at location '{}': {}", "Integrity mismatch
// across locations ({}).", "Decrypt failed: {}" with the decryption's text,
// "Please insert a valid key dongle." without that key drive); an output
// folder that cannot be made fails the whole command ("create output dir
// '{}': {}").
std::expected<std::vector<DecryptObjectResult>, std::string> decrypt_legacy_vault_objects(
    const AppState& state, SecretStore& pad_keys, VaultContext& ctx, const std::vector<std::string>& ids,
    const std::filesystem::path& dest);

}  // namespace qs
