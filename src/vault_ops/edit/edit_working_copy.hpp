#pragma once
// An edit session's working copy: written from the file's current blob,
// watched through its signature (modification time and length), and opened
// again for each write-back.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fd.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault_ops/edit/edit_log.hpp"
#include "vault_ops/edit/edit_threads.hpp"
#include "vault_ops/vault_context.hpp"

namespace qs {

// Decrypts the node's current blob at the primary into a new file at the
// working path, created exclusively with mode 0600, in pieces (memory stays
// bounded however large the file). A failure leaves no file there. The
// seed's texts, "read blob '{:016x}': {}", "Blob prefix mismatch" (a blob of
// another vault or file), the blob's own texts, "write working copy '{}': {}".
std::expected<void, std::string> decrypt_blob_to_working_copy(VaultContext& ctx, const FileNode& node,
                                                              const std::filesystem::path& working);

// The working copy's signature: modification time in milliseconds since the
// epoch (0 before 1970) and length; none when its metadata cannot be read.
std::optional<FileSignature> file_signature(const std::filesystem::path& path);

// Whether the file kept its signature over `stable`: false when it has none,
// when `stop` is set before or after the pause, or when the two looks differ
// (EDIT_STABLE_WAIT then).
bool wait_stable_signature(const std::filesystem::path& path, const std::atomic<bool>& stop,
                           const EditTimings& timings);

struct WorkingCopy {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// The working copy opened for reading (a regular file, not through a link),
// retried after not-found, permission, would-block and interrupted failures
// up to timings.read_attempts times, timings.read_retry apart. "stopped"
// when `stop` is set before an attempt; "read working file '{}': {}".
// EDIT_READ_ERR after the first failed attempt only.
std::expected<WorkingCopy, std::string> read_working_copy(const std::filesystem::path& path,
                                                          const std::atomic<bool>& stop, const EditTimings& timings);

}  // namespace qs
