#pragma once
// The vault catalogue inside the pad-usage log: bytes 96 to the end are the
// catalogue body and its 32-byte HMAC-SHA256 tag under the catalogue key,
// which is derived from the key file's last 32 bytes. Every catalogue change
// is a full cycle under the log's exclusive lock: derive the key, load the
// whole catalogue, change it in memory, save it whole. Nothing is cached
// between operations.

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/clock.hpp"
#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/pad_log.hpp"
#include "platform/file_lock.hpp"
#include "vault/catalogue/vdir_format.hpp"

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

// A save writes the new catalogue (body and tag) first to the sidecar
// (catalogue_sidecar_path) through the file layer, then behind the log
// header in place, then removes the sidecar: at any point of failure, a kill
// or a pulled drive included, the log or the sidecar holds a catalogue whose
// tag holds, the old one or the new one. A load that finds the log's tag
// wrong takes the sidecar's catalogue when its tag holds.

// Reads, authenticates and parses the catalogue under a shared lock of the
// log, so that it never sees a save half done. A log that does not exist,
// or of 96 bytes or less, holds the empty catalogue; every other failure to
// read it is returned, so that nobody saves an empty catalogue over one that
// could not be read. "vdir region too small", "vdir HMAC mismatch" (compared
// in constant time), the parse texts of vdir_format.hpp, and
// kNotRegularFile for a log that is not a regular file.
IoResult<VaultDirectory> load_vdir(const std::filesystem::path& log_path, std::span<const std::uint8_t> key);

// The log held under its exclusive lock from the load of the catalogue to
// its save: every change of the catalogue runs inside one, so that no other
// process changes it in between (a reservation waits too).
class LockedCatalogue {
 public:
  // Opens (creating an empty log when there is none), locks and loads, as
  // load_vdir does; a catalogue restored from the sidecar is written back.
  static IoResult<LockedCatalogue> open(const std::filesystem::path& log_path, VdirKey key);

  VaultDirectory& dir() { return dir_; }
  // Writes dir() (version 2) and its tag behind the log header and cuts off
  // any longer old catalogue, flushed before the lock is released. An empty
  // log first gets a fresh log header for the key; a log of 1 to 95 bytes, or
  // one whose header does not parse, is refused as damaged ("parse log
  // header: ..."). A failure after the first write in place puts the old
  // bytes back.
  IoResult<void> save();

 private:
  LockedCatalogue(std::filesystem::path log_path, VdirKey key, UniqueFd fd, ExclusiveFileLock lock)
      : log_path_(std::move(log_path)), key_(std::move(key)), fd_(std::move(fd)), lock_(std::move(lock)) {}
  std::filesystem::path log_path_;
  VdirKey key_;
  UniqueFd fd_;
  ExclusiveFileLock lock_;
  VaultDirectory dir_;
};

// LockedCatalogue::open, then save() of this catalogue instead.
IoResult<void> save_vdir(const std::filesystem::path& log_path, const VdirKey& key, const VaultDirectory& dir);

}  // namespace qs
