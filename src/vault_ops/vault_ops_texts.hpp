#pragma once
// The fixed texts of the operations on a vault's content that more than one
// of them answers, each named once.

#include <string_view>

namespace qs {

inline constexpr std::string_view kNoUsableLocation =
    "No active and online storage locations are available for this vault.";
inline constexpr std::string_view kVaultLocked2fa = "Vault is locked (2FA required). Unlock it first.";

// The parent folder of a new entry at the primary: absent, or not a folder node.
inline constexpr std::string_view kParentFolderNotFound = "parent folder not found: {:016x}";
inline constexpr std::string_view kParentFolderNotDirNode = "parent folder is not a valid DirNode: {:016x}";

// An edit session without the MASTER drive, at its start and at a write-back.
inline constexpr std::string_view kStartNoMaster = "Requires MASTER key dongle.";
inline constexpr std::string_view kSyncNoMaster = "Requires MASTER key dongle to sync edits.";

}  // namespace qs
