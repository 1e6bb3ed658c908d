#pragma once
// The one commit of a vault file's new version, for the import of a new
// file and the write-back of an edited one: the blob is sealed once from
// the plaintext into temporaries at every copy of the vault, then made
// visible in this order: the primary's blob, the primary's file node, then
// each mirror's blob and node. A node never names a blob that is not there:
// a mirror whose blob did not land keeps its old node (or none), and every
// failure at a mirror is dropped.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/atomic_write.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"
#include "platform/work_threads.hpp"
#include "vault/objects/blob_stream.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/staged_blob.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {

// The folder flushes of new file nodes that a run of files puts off until
// it ends (a node is the last write of its file: nothing depends on it
// before then): the primary's, whose failure ends the run, and the
// mirrors', whose failures are dropped.
struct NodeFolderFlushes {
  DeferredFolderFlushes primary;
  DeferredFolderFlushes mirrors;
  // Both flushed; the primary's failure as atomic_write_file words it,
  // "replace '{}': {}" with the first node renamed into that folder.
  std::expected<void, std::string> flush();
};

// `node` is the file node of the new version: its blob_id names the new
// blob, its data_len the bytes of plaintext read from the descriptor, which
// are sealed under the payload key with a fresh nonce. Fails at Input (the
// plaintext: the caller names its file), Crypto ("blob encrypt failed", the
// node's sealing texts) or Output (the texts of atomic_write_file at the
// primary). Every file is flushed before its rename; the folder of each node
// at once, or, with `later`, when the caller flushes it. `on_bytes` hears
// the blob's bytes as they are written. A batch of one, on this thread: the
// steps and order of commit_file_versions below.
std::expected<void, BlobStreamError> commit_file_version(const VaultCopies& copies, const IntegrityKeys& keys,
                                                         const KeyUid& key_uid, const FileNode& node,
                                                         std::span<const std::uint8_t> payload_key, int plaintext_fd,
                                                         NodeFolderFlushes* later = nullptr,
                                                         const BlobBytesSeen& on_bytes = {});

// The same commit for a batch of new files, with the flushes of the batch
// issued together and the same order at every copy: each blob is sealed into
// its temporaries (stage_file_version, on any thread), then all blobs are
// flushed side by side and put in place, their folders (and the parents of
// the folders staging made) flushed once each; only then are the nodes
// written, flushed side by side and renamed. A node never names a blob that
// is not on the device, whatever moment a crash comes.
struct StagedFileVersion {
  StagedBlob blob;
  std::vector<std::uint8_t> node_bytes;
  std::uint64_t file_id = 0;
  MadeFolders made;
};

// Seals the blob (its folders made and recorded) and the node; the steps and
// texts of commit_file_version up to its first rename.
std::expected<StagedFileVersion, BlobStreamError> stage_file_version(
    const VaultCopies& copies, const IntegrityKeys& keys, const KeyUid& key_uid, const FileNode& node,
    std::span<const std::uint8_t> payload_key, int plaintext_fd, const BlobBytesSeen& on_bytes = {});

// The first `committed` versions are in the vault at the primary (and where
// their mirrors took them); `error`, when set, is the failure of the next
// one (Output, the texts of atomic_write_file at the primary), and the
// versions after it were dropped, leaving no node (a blob of theirs that
// went in place stays, named by no node, for the check to remove).
struct BatchCommitted {
  std::size_t committed = 0;
  std::optional<BlobStreamError> error;
};

// The node folders' flushes go to `later` (nullptr: at the end of the call).
BatchCommitted commit_file_versions(const VaultCopies& copies, std::vector<std::optional<StagedFileVersion>>& staged,
                                    WorkThreads& threads, NodeFolderFlushes* later = nullptr);

}  // namespace qs
