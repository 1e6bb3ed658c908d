#pragma once
// Encrypted pad files: the writer of the chunk-encrypted form, and the
// operations that create a new encrypted pad or convert a plain one in place
// of the old file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/io_error.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/key_header.hpp"
#include "platform/secret_store.hpp"

namespace qs {

// Fills the whole buffer with the next plaintext pad bytes, or fails.
using PadSource = std::function<IoResult<void>(std::span<std::uint8_t>)>;

// Pad bytes read in order from a descriptor; an early end is "failed to fill whole buffer".
PadSource pad_source_from_fd(int fd);
// Fresh pad bytes from the operating system's random source.
PadSource random_pad_source();

// Creates `path` (exclusively, mode 0600, not following a link) and writes the
// header with its encryption block set to `nonce_prefix` and `chunk_size`,
// then header.key_len bytes of `source`, chunk by chunk, each sealed under
// `fek`. Flushes and closes. On failure a partly written file stays in place.
// Invalid input "chunk_size must be > 0"; invalid data "pad chunk encrypt failed".
IoResult<void> write_encrypted_pad(const std::filesystem::path& path, KeyHeader header, const NoncePrefix& nonce_prefix,
                                   std::uint32_t chunk_size, std::span<const std::uint8_t> fek,
                                   const PadSource& source);

// Leaves at `path` an encrypted pad with exactly these identity fields:
// creates a new pad of fresh random bytes when the path is absent (not found,
// and nothing else), checks an existing key file's role, uid and key_len,
// checks that an encrypted one opens under this machine's key, and converts a
// plain one into the encrypted form with the same pad bytes (the plain file is
// then securely deleted). The file is only ever replaced by rename. The pad's
// key lives in `pad_keys`.
std::expected<void, std::string> ensure_encrypted_pad(SecretStore& pad_keys, const std::filesystem::path& path,
                                                      std::uint8_t role, const KeyUid& key_uid, const Name8& key_name,
                                                      const Name8& dongle_name, std::uint64_t key_len);
// The same for a key file that exists, opened by the caller (and read
// through that handle only, but for a plain pad's conversion).
std::expected<void, std::string> ensure_encrypted_pad(SecretStore& pad_keys, KeyFile& key, std::uint8_t role,
                                                      const KeyUid& key_uid, std::uint64_t key_len);

// A temporary sibling of `target`: ".tmp.<tag>.<file name>.<8 hex>.part" in the
// target's folder (the file name is "pad" when the target has none or it is
// not valid text).
std::filesystem::path pad_temp_path(const std::filesystem::path& target, std::string_view tag);

// What becomes of the old target once the temporary has replaced it.
enum class BackupDisposal : std::uint8_t { Remove, SecureDelete };

// Moves `temporary` over `target`. An existing target is first renamed to a
// backup name (its extension replaced by "bak" and a random number), restored
// when the final rename fails, and removed (or securely deleted) once it
// succeeded; failing to remove the backup is not an error. Any failure to read
// the target's metadata other than "not found" is returned, and nothing moves.
IoResult<void> replace_with_backup(const std::filesystem::path& temporary, const std::filesystem::path& target,
                                   BackupDisposal disposal = BackupDisposal::Remove);

}  // namespace qs
