#pragma once
// The fixed texts that more than one place of the vault's store answers, each
// named once. A lead opens its error text: "{lead}: {cause}" (step_text).

#include <string_view>

#include "key_pad/key_pad_texts.hpp"

namespace qs {

// Sealed blobs.
inline constexpr std::string_view kBlobSealFailed = "blob encrypt failed";
inline constexpr std::string_view kBlobOpenFailed = "blob decrypt failed (wrong key/nonce/aad or tampered)";
inline constexpr std::string_view kBlobLengthMismatch = "blob plaintext length mismatch";
inline constexpr std::string_view kLeadReadBlob = "read blob";

// Keys of the store.
inline constexpr std::string_view kLeadOpenKey = "open key";
inline constexpr std::string_view kKeyFileTooSmall = "key file too small";
inline constexpr std::string_view kSeedOverlapsKeyHeader = "file_seed_start_abs overlaps key header";
inline constexpr std::string_view kHkdfExpandFailed = "hkdf expand failed";
inline constexpr std::string_view kLeadSivEncrypt = "SIV encrypt";
inline constexpr std::string_view kLeadSivDecrypt = "SIV decrypt";

// Records and catalogue.
inline constexpr std::string_view kDeletionRecordLengthMismatch = "deletion record length mismatch";
inline constexpr std::string_view kLeadUtf8 = "utf8";
inline constexpr std::string_view kVaultNameEmpty = "vault name must not be empty";
inline constexpr std::string_view kCiphertextTooLong = "ciphertext too long";
inline constexpr std::string_view kLeadDeriveVdirMacKey = "derive VDIR mac key";
inline constexpr std::string_view kLeadLoadVdir = "load VDIR";
inline constexpr std::string_view kLeadUpdateVdirFlags = "update VDIR flags";
inline constexpr std::string_view kLeadListLocations = "list locations";
inline constexpr std::string_view kUnsupportedLocatorPath = "unsupported locator path on this OS";

// Files written in place of others: "{step} '{path}': {cause}".
inline constexpr std::string_view kStepCreateDir = "create dir";
inline constexpr std::string_view kStepWriteTmp = "write tmp";
inline constexpr std::string_view kRenameTmpTo = "rename tmp -> '{}': {}";
inline constexpr std::string_view kReplaceAt = "replace '{}': {}";
inline constexpr std::string_view kLeadRestoreAuthBlob = "restore auth blob";
inline constexpr std::string_view kLeadReadAuthBlob = "read auth blob";

// Lines of an integrity check and its repairs.
inline constexpr std::string_view kLeadAuthBlobUnchecked = "Integrity check: could not check the auth blob";
inline constexpr std::string_view kRepairWriteFailed = "Integrity repair: failed to write '{}' for location '{}': {}";
inline constexpr std::string_view kCopyFailed = "{}: failed to copy '{}' from '{}' to '{}' for location '{}': {}";
inline constexpr std::string_view kStage1PrepareFailed =
    "{}: could not prepare Stage 1 directory '{}' for location '{}': {}";

}  // namespace qs
