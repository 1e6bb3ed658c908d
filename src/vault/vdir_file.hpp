#pragma once
// The vault catalogue inside the pad-usage log: bytes 96 to the end are the
// catalogue body and its 32-byte HMAC-SHA256 tag under the catalogue key,
// which is derived from the key file's last 32 bytes. Every catalogue change
// is a full cycle: derive the key, load the whole catalogue, change it in
// memory, save it whole. Nothing is cached between operations.

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/pad_log.hpp"
#include "vault/vdir_format.hpp"

namespace qs {

inline constexpr std::size_t kVdirKeyLen = 32;

// The catalogue key of one key file, with the identity (uid and names) that
// a log header made for that key file carries.
struct VdirKey {
  SecretBytes key;
  LogIdentity log_identity;
};

// HKDF-SHA256 (no salt) of the key file's last 32 logical bytes under the
// catalogue label. The pad reader's errors pass through unchanged; "key file
// too small to read tail32", "failed to fill whole buffer", "hkdf expand failed".
IoResult<VdirKey> derive_vdir_key(KeyFile& key_file);

// The same from the 32 tail bytes themselves (a pad held in memory), for a
// log of that identity.
IoResult<VdirKey> vdir_key_from_tail(std::span<const std::uint8_t> tail32, const LogIdentity& identity);
// The catalogue of a whole log held in memory (header included), read as
// load_vdir reads the file: 96 bytes or fewer hold the empty catalogue.
IoResult<VaultDirectory> vdir_of_log_bytes(std::span<const std::uint8_t> log, std::span<const std::uint8_t> key);
// The catalogue of a log that holds none: version 1, generation 0, no
// entries, both times now.
VaultDirectory empty_vdir();

// Reads, authenticates and parses the catalogue without taking the lock.
// A log that does not exist, or of 96 bytes or less, holds the empty
// catalogue; every other failure to read it is returned, so that nobody
// saves an empty catalogue over one that could not be read. "vdir region too
// small", "vdir HMAC mismatch" (compared in constant time), and the parse
// texts of vdir_format.hpp.
IoResult<VaultDirectory> load_vdir(const std::filesystem::path& log_path, std::span<const std::uint8_t> key);

// Writes the catalogue (version 2) and its tag behind the log header under
// the log's exclusive lock, cuts off any longer old catalogue, and flushes
// before the lock is released. An absent or empty log first gets a fresh log
// header for the key; a log of 1 to 95 bytes, or one whose header does not
// parse, is refused as damaged ("parse log header: ..."). A failure after the
// first write puts the old bytes back, so the log holds the old catalogue or
// the new one.
IoResult<void> save_vdir(const std::filesystem::path& log_path, const VdirKey& key, const VaultDirectory& dir);

// Unix seconds now; 0 before 1970.
std::uint64_t unix_now();

}  // namespace qs
