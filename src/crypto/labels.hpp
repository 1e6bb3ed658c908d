#pragma once
// Every fixed label of the system: HKDF info strings, associated-data prefixes
// and MAC message prefixes. Files written under them cannot be read under any
// other value, so these strings never change once files exist.
//
// Each label is ASCII, of the length its record layout gives it, and distinct
// from every other label (checked below at compile time).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qs::labels {

// Pad chunks of an encrypted key file: start of each chunk's associated data.
inline constexpr std::string_view kPadChunk = "ORVUNE:PADCHUNK:AAD:V1";
// Integrity keys, expanded from the key file's last 32 bytes.
inline constexpr std::string_view kNameKey = "ORVUNE:NAMES:V1";
inline constexpr std::string_view kHeaderKey = "ORVUNE:HEADERS:V1";
inline constexpr std::string_view kFileMacKey = "ORVUNE:MACKEY:V1";
// The message prefix of a compact name token's HMAC.
inline constexpr std::string_view kCompactToken = "ORVUNE:NAME:COMPACT:V1";
// OCV3: each payload chunk's associated data, the file key, the payload binding.
inline constexpr std::string_view kPayloadChunk = "ORVUNE:OCV3:CHUNK:V1";
inline constexpr std::string_view kOcv3FileKey = "ORVUNE:OCV3:FILEKEY:V1";
inline constexpr std::string_view kOcv3Payload = "ORVUNE:OCV3:PAYLOAD:V1";
// The vault catalogue's HMAC key.
inline constexpr std::string_view kCatalogueKey = "ORVUNE:VDIR";
// A vault file's payload key, from its 64-byte seed slice.
inline constexpr std::string_view kFilePayload = "ORVUNE:FILE:PAYLOAD:V1";
// metadata.dat: associated-data prefix and key.
inline constexpr std::string_view kMetadataAad = "ORVUNE:METADATA:AD:V1";
inline constexpr std::string_view kMetadataKey = "ORVUNE:METADATA:SEALKEY:V1";
// The second factor's auth blob: file name, master key, sealing key, and the
// associated-data prefix of the sealed TOTP secret.
inline constexpr std::string_view kAuthFileName = "ORVUNE:AUTHFN:V1";
inline constexpr std::string_view kAuthMaster = "ORVUNE:AUTHMAST:V1";
inline constexpr std::string_view kAuthSealing = "ORVUNE:AUTHSK:V1";
inline constexpr std::string_view kTotpAad = "ORVUNE:TOTPAD:V1";
// A vault's deletion record: start of its associated data.
inline constexpr std::string_view kDeletionRecordAad = "ORVUNE:DELETIONS:AD:V1";

static_assert(kPadChunk.size() == 22);
static_assert(kNameKey.size() == 15);
static_assert(kHeaderKey.size() == 17);
static_assert(kFileMacKey.size() == 16);
static_assert(kCompactToken.size() == 22);
static_assert(kPayloadChunk.size() == 20);
static_assert(kOcv3FileKey.size() == 22);
static_assert(kOcv3Payload.size() == 22);
static_assert(kCatalogueKey.size() == 11);
static_assert(kFilePayload.size() == 22);
static_assert(kMetadataAad.size() == 21);
static_assert(kMetadataKey.size() == 26);
static_assert(kAuthFileName.size() == 16);
static_assert(kAuthMaster.size() == 18);
static_assert(kAuthSealing.size() == 16);
static_assert(kTotpAad.size() == 16);
static_assert(kDeletionRecordAad.size() == 22);

inline constexpr std::array kAll = {kPadChunk,     kNameKey,          kHeaderKey,    kFileMacKey,   kCompactToken,
                                    kPayloadChunk, kOcv3FileKey,      kOcv3Payload,  kCatalogueKey, kFilePayload,
                                    kMetadataAad,  kMetadataKey,      kAuthFileName, kAuthMaster,   kAuthSealing,
                                    kTotpAad,      kDeletionRecordAad};

constexpr bool all_distinct() {
  for (std::size_t i = 0; i < kAll.size(); ++i)
    for (std::size_t j = i + 1; j < kAll.size(); ++j)
      if (kAll[i] == kAll[j]) return false;
  return true;
}
static_assert(all_distinct(), "every label must be distinct");

constexpr bool all_ascii() {
  for (auto l : kAll)
    for (char c : l)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}
static_assert(all_ascii());

// A label as bytes, for HKDF info and associated data.
inline std::span<const std::uint8_t> bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace qs::labels
