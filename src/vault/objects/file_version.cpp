#include "vault/objects/file_version.hpp"

#include <fmt/format.h>

#include "base/paths.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/staged_blob.hpp"

namespace qs {

std::expected<void, std::string> NodeFolderFlushes::flush() {
  (void)mirrors.flush();
  auto ok = primary.flush();
  if (!ok)
    return std::unexpected(fmt::format("replace '{}': {}", path_display(ok.error().target), ok.error().error.text));
  return {};
}

std::expected<void, BlobStreamError> commit_file_version(const VaultCopies& copies, const IntegrityKeys& keys,
                                                         const KeyUid& key_uid, const FileNode& node,
                                                         std::span<const std::uint8_t> payload_key, int plaintext_fd,
                                                         NodeFolderFlushes* later, const BlobBytesSeen& on_bytes) {
  using Step = BlobStreamError::Step;
  const BlobHead head{.vault_id = node.vault_id,
                      .file_id = node.file_id,
                      .blob_id = node.blob_id,
                      .payload_len = node.data_len,
                      .nonce = random_blob_nonce()};
  auto staged = StagedBlob::seal(copies, key_uid, head, payload_key, plaintext_fd, on_bytes);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto node_bytes = encrypt_file_node(keys, key_uid, node);
  if (!node_bytes) return std::unexpected(BlobStreamError(Step::Crypto, std::move(node_bytes.error())));

  if (auto ok = staged->commit_primary(); !ok) return std::unexpected(BlobStreamError(Step::Output, ok.error()));
  if (auto ok = atomic_write_file(node_path(copies.primary, node.file_id), *node_bytes, kTagFileNode,
                                  later ? &later->primary : nullptr);
      !ok)
    return std::unexpected(BlobStreamError(Step::Output, ok.error()));
  for (std::size_t i = 0; i < copies.mirrors.size(); ++i)
    if (staged->commit_mirror(i))
      (void)atomic_write_file(node_path(copies.mirrors[i], node.file_id), *node_bytes, kTagFileNode,
                              later ? &later->mirrors : nullptr);
  return {};
}

}  // namespace qs
