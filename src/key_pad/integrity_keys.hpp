#pragma once
// The integrity keys: three 32-byte keys derived from a key file's last 32
// bytes, and the process-wide slot that holds the installed set.
//
// - name key: AES-SIV key of file-name tokens;
// - header key: AES-SIV key of sealed file headers and of the vault store's
//   sealed nodes;
// - file MAC key: HMAC-SHA256 key of OCV2 tags and of compact name tokens.
//
// The fingerprint of a tail is its first 8 bytes read as a little-endian u64.
// The slot publishes a set together with its fingerprint in one atomic step;
// a set once installed is never freed while the process runs, so a reader may
// keep using a set that a later installation replaced.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/hex.hpp"
#include "base/io_error.hpp"

namespace qs {

inline constexpr std::size_t kIntegrityKeyLen = 32;
inline constexpr std::size_t kIntegrityTailLen = 32;
inline constexpr std::size_t kHeaderAadLen = 33;
inline constexpr std::size_t kNameAadLen = 25;
// The kind byte of the associated data: an OCV2 header, an OCV3 header, a name.
inline constexpr std::uint8_t kAadKindV2 = 1;
inline constexpr std::uint8_t kAadKindV3 = 3;
inline constexpr std::uint8_t kAadKindName = 1;

inline constexpr std::string_view kKeysNotInitialized = "integrity keys not initialized";
inline constexpr std::string_view kBadTailLength = "pad tail must be exactly 32 bytes";

using IntegrityKey = std::array<std::uint8_t, kIntegrityKeyLen>;

// One immutable key set. Its bytes are zeroed when it is destroyed (which an
// installed set never is).
class IntegrityKeys {
 public:
  // Derives the set from a 32-byte tail: HKDF-SHA256 extract with no salt,
  // then one 32-byte expand per key under its own label.
  static IoResult<std::unique_ptr<IntegrityKeys>> derive(std::span<const std::uint8_t> tail);

  ~IntegrityKeys();
  IntegrityKeys(const IntegrityKeys&) = delete;
  IntegrityKeys& operator=(const IntegrityKeys&) = delete;

  std::span<const std::uint8_t, kIntegrityKeyLen> name_key() const { return name_key_; }
  std::span<const std::uint8_t, kIntegrityKeyLen> header_key() const { return header_key_; }
  std::span<const std::uint8_t, kIntegrityKeyLen> file_mac_key() const { return file_mac_key_; }

  // Constant-time comparison of all three keys.
  friend bool operator==(const IntegrityKeys& a, const IntegrityKeys& b);

 private:
  IntegrityKeys() = default;
  IntegrityKey name_key_{};
  IntegrityKey header_key_{};
  IntegrityKey file_mac_key_{};
};

// A key set in hand. An installed set is referenced without ownership (it
// lives as long as the process); a set derived for one caller alone is owned
// by the handle and zeroed when the last handle goes.
using KeySet = std::shared_ptr<const IntegrityKeys>;

// The fingerprint of a 32-byte tail (InvalidInput for another length).
IoResult<std::uint64_t> tail_fingerprint(std::span<const std::uint8_t> tail);

// A slot of installed keys. The program has one (integrity_slot()); tests
// make their own to observe a slot from its empty start.
class IntegrityKeySlot {
 public:
  IntegrityKeySlot() = default;
  ~IntegrityKeySlot();
  IntegrityKeySlot(const IntegrityKeySlot&) = delete;
  IntegrityKeySlot& operator=(const IntegrityKeySlot&) = delete;

  // Always derives and installs; returns the new set.
  IoResult<KeySet> install_from_tail(std::span<const std::uint8_t> tail);
  // The installed set when one is installed under the tail's fingerprint,
  // otherwise derives and installs.
  IoResult<KeySet> for_tail(std::span<const std::uint8_t> tail);
  // The installed set when its fingerprint matches the tail, otherwise a set
  // derived for this call only and not installed.
  IoResult<KeySet> keys_for_tail(std::span<const std::uint8_t> tail) const;
  // The installed set, or "integrity keys not initialized".
  IoResult<KeySet> current() const;
  // The installed fingerprint; 0 while the slot is empty.
  std::uint64_t fingerprint() const;

 private:
  struct Record;
  std::atomic<const Record*> head_{nullptr};
};

// The process-wide slot: the one exception of its kind among the key
// material. It caches sets derived from key-file tails (which any caller can
// derive again from the same file, so it holds nothing a caller could not
// have), its readers take no lock, and a set once installed is never freed
// while the process runs, so it outlives every App. A command takes its keys
// through its key-file handle (keys_of_key_file), which consults the slot.
IntegrityKeySlot& integrity_slot();

// The operations of the process-wide slot.
IoResult<KeySet> set_integrity_keys_from_tail(std::span<const std::uint8_t> tail);
IoResult<KeySet> integrity_keys_for_tail(std::span<const std::uint8_t> tail);
IoResult<KeySet> keys_for_tail(std::span<const std::uint8_t> tail);
IoResult<KeySet> current_integrity_keys();

// The associated data that binds a sealed header to its file's prefix.
std::array<std::uint8_t, kHeaderAadLen> header_aad(const KeyUid& key_uid, std::uint64_t prefix_reserved,
                                                   std::uint64_t file_object_id, std::uint8_t kind);
// The associated data of a name token.
std::array<std::uint8_t, kNameAadLen> name_aad(const KeyUid& key_uid, std::uint64_t prefix_reserved, std::uint8_t kind);

}  // namespace qs
