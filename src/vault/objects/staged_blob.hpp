#pragma once
// A new blob of a vault file, sealed once from its plaintext into a
// temporary file at the primary location and at every mirror, however large
// the file: the plaintext is read once, memory stays at a few buffers. The
// copies become visible only as the caller commits them, so it keeps the
// order of its writes: the primary's blob, then the node that points at it,
// then each mirror's blob and node. Uncommitted copies leave nothing behind.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/atomic_write.hpp"
#include "vault/objects/blob_stream.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {

// Told the size of each block of a blob as it is written (progress reports).
using BlobBytesSeen = std::function<void(std::uint64_t)>;

// The folders that staging made, at the primary and at the mirrors: their
// parents are to be flushed before anything that points into them.
struct MadeFolders {
  DeferredFolderFlushes primary;
  DeferredFolderFlushes mirrors;
};

class StagedBlob {
 public:
  // Reads head.payload_len bytes from the descriptor and seals them under
  // the key uid into the blob path of head.file_id and head.blob_id in the
  // primary's folder and in every mirror's. Fails at Input (the plaintext: the caller names
  // its file), Crypto ("blob encrypt failed") or Output (the primary's copy:
  // the texts of atomic_write_file). A mirror that cannot be written is
  // dropped without a word. `on_bytes`, when set, hears the size of each
  // block of sealed bytes as the primary's copy takes it. With `made`, the
  // folders it makes are recorded there (AtomicStreamWrite::begin).
  static std::expected<StagedBlob, BlobStreamError> seal(const VaultCopies& copies, const KeyUid& key_uid,
                                                         const BlobHead& head,
                                                         std::span<const std::uint8_t> payload_key, int plaintext_fd,
                                                         const BlobBytesSeen& on_bytes = {},
                                                         MadeFolders* made = nullptr);

  // The primary's copy onto the device ahead of its commit: the texts of
  // atomic_write_file.
  std::expected<void, std::string> flush_primary();
  // Mirror i's copy onto the device; one that fails is dropped.
  void flush_mirror(std::size_t i);
  // The primary's copy into place: the texts of atomic_write_file. With
  // `later`, its folder's flush is left to it.
  std::expected<void, std::string> commit_primary(DeferredFolderFlushes* later = nullptr);
  // Mirror i's copy (in the order of copies.mirrors) into place; a failure, or
  // a mirror that was dropped, is ignored. Returns whether it is in place.
  bool commit_mirror(std::size_t i, DeferredFolderFlushes* later = nullptr);

  std::size_t mirror_count() const { return mirrors_.size(); }

 private:
  StagedBlob(AtomicStreamWrite primary, std::vector<std::optional<AtomicStreamWrite>> mirrors)
      : primary_(std::move(primary)), mirrors_(std::move(mirrors)) {}
  AtomicStreamWrite primary_;
  std::vector<std::optional<AtomicStreamWrite>> mirrors_;
};

}  // namespace qs
