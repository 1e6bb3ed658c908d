#pragma once
// The pad file key (FEK): the 32-byte key under which an encrypted pad's
// chunks are sealed. It is bound to the user on this machine by living in the
// per-user secret store, one value per pad, named after the pad's key uid.
// Removing the value makes the pad unreadable for good (the crypto-erase).
//
// The store is the application's (PlatformServices::secrets), handed down by
// the caller; a command reads a pad's key at most once, through its key-file
// handle (key_pad/key_file.hpp).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"
#include "platform/secret_store.hpp"

namespace qs {

inline constexpr std::size_t kPadFekLen = 32;

// The page tells a pad that this machine holds no key for by this prefix.
inline constexpr std::string_view kFekMissingPrefix = "FEK_MISSING_FOR_THIS_MACHINE: ";
// Not found, "FEK_MISSING_FOR_THIS_MACHINE: <cause>".
IoError fek_missing_error(std::string_view cause);

// "PadFekV1_" followed by the key uid as 32 lower-case hex digits.
std::string pad_fek_value_name(const KeyUid& key_uid);

// The stored key. Failure texts: "fek not found", "fek wrong registry type"
// (a value that is not raw bytes), "fek wrong length", and
// "secret store read failed: <cause>" when the store can't answer.
std::expected<SecretBytes, std::string> load_pad_fek(SecretStore& store, const KeyUid& key_uid);

// The stored key when there is one; a new key, stored first, when the value is
// missing, of the wrong type or of the wrong length. Any other failure of the
// store (unreachable, locked) is returned and nothing is replaced, so a passing
// fault never costs an existing pad its key. "secret store write failed: <cause>".
std::expected<SecretBytes, std::string> store_pad_fek(SecretStore& store, const KeyUid& key_uid);

// The crypto-erase: removes the value; a value that is not there counts as
// removed. "secret store delete failed '<value name>': <cause>".
std::expected<void, std::string> delete_pad_fek(SecretStore& store, const KeyUid& key_uid);

// 128 + key_len + 16 x ceil(key_len / chunk_size): the physical length of an
// encrypted pad. Invalid data "size overflow" past 2^64 - 1; invalid input
// "chunk_size must be > 0" for a zero chunk size.
IoResult<std::uint64_t> encrypted_pad_len(std::uint64_t key_len, std::uint32_t chunk_size);

}  // namespace qs
