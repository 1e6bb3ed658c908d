/*
 * Writes one sealed blob to the primary and all mirrors in a single pass, then lets the caller
 * flush and commit each copy. seal begins the writes, passes every block from seal_blob_stream to
 * them through a sink, and returns a StagedBlob that owns them. An error on the primary goes back
 * to the caller, while a mirror that fails loses its slot's content and is skipped from then on.
 */
#include "vault/objects/staged_blob.hpp"

#include "vault/objects/store_layout.hpp"

namespace qs {

namespace fs = std::filesystem;

std::expected<StagedBlob, BlobStreamError> StagedBlob::seal(const VaultCopies& copies, const KeyUid& key_uid,
                                                            const BlobHead& head,
                                                            std::span<const std::uint8_t> payload_key, int plaintext_fd,
                                                            const BlobBytesSeen& on_bytes, MadeFolders* made) {
  using Step = BlobStreamError::Step;
  auto primary = AtomicStreamWrite::begin(blob_path(copies.primary, head.file_id, head.blob_id), kTagBlob,
                                          made ? &made->primary : nullptr);
  if (!primary) return std::unexpected(BlobStreamError(Step::Output, primary.error()));
  std::vector<std::optional<AtomicStreamWrite>> mirrors;
  for (const fs::path& folder : copies.mirrors) {
    auto copy = AtomicStreamWrite::begin(blob_path(folder, head.file_id, head.blob_id), kTagBlob,
                                         made ? &made->mirrors : nullptr);
    // A mirror that could not begin still takes a slot, so index i keeps meaning
    // copies.mirrors[i].
    mirrors.push_back(copy ? std::optional(std::move(*copy)) : std::nullopt);
  }
  // Holds references to the local writes, so it is good only while this function runs; the writes
  // are moved out after the stream has ended.
  auto sink = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
    // The primary goes first, and its failure ends the whole stream.
    if (auto ok = primary->write(bytes); !ok) return ok;
    for (auto& m : mirrors)
      if (m && !m->write(bytes)) m.reset();  // that mirror is left out; the others go on
    if (on_bytes) on_bytes(bytes.size());
    return {};
  };
  if (auto ok = seal_blob_stream(payload_key, key_uid, head, plaintext_fd, sink); !ok)
    return std::unexpected(std::move(ok.error()));
  return StagedBlob(std::move(*primary), std::move(mirrors));
}

std::expected<void, std::string> StagedBlob::flush_primary() { return primary_.flush(); }

void StagedBlob::flush_mirror(std::size_t i) {
  if (i < mirrors_.size() && mirrors_[i] && !mirrors_[i]->flush()) mirrors_[i].reset();
}

std::expected<void, std::string> StagedBlob::commit_primary(DeferredFolderFlushes* later) {
  return primary_.commit(later);
}

bool StagedBlob::commit_mirror(std::size_t i, DeferredFolderFlushes* later) {
  if (i >= mirrors_.size() || !mirrors_[i]) return false;
  const bool placed = mirrors_[i]->commit(later).has_value();
  // Emptied on success and failure alike, so a second commit of the same mirror returns false.
  mirrors_[i].reset();
  return placed;
}

}  // namespace qs
