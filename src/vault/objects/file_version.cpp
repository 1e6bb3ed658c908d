#include "vault/objects/file_version.hpp"

#include <unistd.h>

#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/staged_blob.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

std::expected<void, std::string> NodeFolderFlushes::flush() {
  (void)mirrors.flush();
  auto ok = primary.flush();
  if (!ok) return std::unexpected(fmt::format(kReplaceAt, path_display(ok.error().target), ok.error().error.text));
  return {};
}

std::expected<void, BlobStreamError> commit_file_version(const VaultCopies& copies, const IntegrityKeys& keys,
                                                         const KeyUid& key_uid, const FileNode& node,
                                                         std::span<const std::uint8_t> payload_key, int plaintext_fd,
                                                         NodeFolderFlushes* later, const BlobBytesSeen& on_bytes) {
  auto staged = stage_file_version(copies, keys, key_uid, node, payload_key, plaintext_fd, on_bytes);
  if (!staged) return std::unexpected(std::move(staged.error()));
  std::vector<std::optional<StagedFileVersion>> one;
  one.emplace_back(std::move(*staged));
  WorkThreads this_thread_only(1);
  auto committed = commit_file_versions(copies, one, this_thread_only, later);
  if (committed.error) return std::unexpected(std::move(*committed.error));
  return {};
}

}  // namespace qs

namespace qs {

namespace {

using Step = BlobStreamError::Step;

// Folders to flush side by side, each once, each with the first version that
// needs it: a failure holds back that version and every later one.
class BatchFolders {
 public:
  void add(std::string_view target, std::size_t version) {
    if (first_.try_emplace(std::string(folder_key_of(target)), version).second) order_.emplace_back(target);
  }
  void add_all(const DeferredFolderFlushes& made, std::size_t version) {
    for (const auto& folder : made.targets()) add(folder, version);
  }
  // The first version held back and its text ("replace '{}': {}"), if any.
  std::optional<std::pair<std::size_t, std::string>> flush(WorkThreads& threads) {
    std::vector<std::optional<IoError>> failed(order_.size());
    threads.run(order_.size(), [&](std::size_t i) {
      if (auto ok = flush_folder_of_text(order_[i]); !ok) failed[i] = std::move(ok.error());
    });
    std::optional<std::pair<std::size_t, std::string>> worst;
    for (std::size_t i = 0; i < order_.size(); ++i) {
      if (!failed[i]) continue;
      const std::size_t v = first_.at(std::string(folder_key_of(order_[i])));
      if (!worst || v < worst->first)
        worst.emplace(v, fmt::format(kReplaceAt, path_display(std::filesystem::path(order_[i])), failed[i]->text));
    }
    return worst;
  }

 private:
  std::unordered_map<std::string, std::size_t> first_;  // folder_key_of a target: the first version
  std::vector<std::string> order_;                      // the first target in each folder
};

}  // namespace

std::expected<StagedFileVersion, BlobStreamError> stage_file_version(const VaultCopies& copies,
                                                                     const IntegrityKeys& keys, const KeyUid& key_uid,
                                                                     const FileNode& node,
                                                                     std::span<const std::uint8_t> payload_key,
                                                                     int plaintext_fd, const BlobBytesSeen& on_bytes) {
  const BlobHead head{.vault_id = node.vault_id,
                      .file_id = node.file_id,
                      .blob_id = node.blob_id,
                      .payload_len = node.data_len,
                      .nonce = random_blob_nonce()};
  MadeFolders made;
  auto staged = StagedBlob::seal(copies, key_uid, head, payload_key, plaintext_fd, on_bytes, &made);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto node_bytes = encrypt_file_node(keys, key_uid, node);
  if (!node_bytes) return std::unexpected(BlobStreamError(Step::Crypto, std::move(node_bytes.error())));
  return StagedFileVersion{std::move(*staged), std::move(*node_bytes), node.file_id, std::move(made)};
}

BatchCommitted commit_file_versions(const VaultCopies& copies, std::vector<std::optional<StagedFileVersion>>& staged,
                                    WorkThreads& threads, NodeFolderFlushes* later) {
  const std::size_t copies_n = 1 + copies.mirrors.size();
  std::size_t cut = staged.size();
  std::optional<BlobStreamError> error;
  auto hold_back = [&](std::size_t v, std::string text) {
    if (v >= cut) return;
    cut = v;
    error.emplace(Step::Output, std::move(text));
  };
  auto drop_held_back = [&] {
    for (std::size_t v = cut; v < staged.size(); ++v) staged[v].reset();
  };

  // Every blob's copies onto the device, side by side, and the primary's
  // copy put in place at once: a file's blob without its node is nothing
  // (the check removes it), so their order does not matter. Then the
  // mirrors' copies of the files whose primary copy is in place (a mirror
  // only follows the primary), and their folders and the parents of the
  // folders made for them, flushed once each.
  std::vector<std::optional<std::string>> failed(staged.size());
  std::vector<DeferredFolderFlushes> primary_blobs(staged.size());
  threads.run(staged.size() * copies_n, [&](std::size_t k) {
    const std::size_t v = k / copies_n, c = k % copies_n;
    StagedFileVersion& s = *staged[v];
    if (c > 0) {
      s.blob.flush_mirror(c - 1);
      return;
    }
    auto ok = s.blob.flush_primary();
    if (ok) ok = s.blob.commit_primary(&primary_blobs[v]);
    if (!ok) failed[v] = std::move(ok.error());
  });
  for (std::size_t v = 0; v < staged.size(); ++v)
    if (failed[v]) {
      hold_back(v, std::move(*failed[v]));
      break;
    }
  drop_held_back();
  BatchFolders primary_folders, mirror_folders;
  for (std::size_t v = 0; v < cut; ++v) {
    for (const auto& t : primary_blobs[v].targets()) primary_folders.add(t, v);
    primary_folders.add_all(staged[v]->made.primary, v);
  }
  const std::size_t mirrors_n = copies.mirrors.size();
  std::vector<DeferredFolderFlushes> mirror_blobs(cut * mirrors_n);
  std::vector<char> mirror_has_blob(cut * mirrors_n, 0);
  threads.run(cut * mirrors_n, [&](std::size_t k) {
    mirror_has_blob[k] = staged[k / mirrors_n]->blob.commit_mirror(k % mirrors_n, &mirror_blobs[k]);
  });
  for (std::size_t v = 0; v < cut; ++v) {
    for (std::size_t m = 0; m < mirrors_n; ++m)
      for (const auto& t : mirror_blobs[v * mirrors_n + m].targets()) mirror_folders.add(t, v);
    mirror_folders.add_all(staged[v]->made.mirrors, v);
  }
  (void)mirror_folders.flush(threads);  // a mirror whose folder will not flush still takes its node
  if (auto worst = primary_folders.flush(threads)) hold_back(worst->first, std::move(worst->second));
  drop_held_back();

  // The nodes: written and flushed side by side, each without a name until
  // then, and the primary's put in place at once. The files stored are the
  // first ones up to the first whose node failed: a primary node placed
  // after that one is taken out again.
  NodeFolderFlushes now;
  NodeFolderFlushes& flushes = later ? *later : now;
  const std::size_t placing = cut;
  std::vector<std::optional<AtomicStreamWrite>> nodes(placing * copies_n);
  std::vector<std::optional<std::string>> node_failed(placing);
  std::vector<DeferredFolderFlushes> primary_nodes(placing);
  threads.run(nodes.size(), [&](std::size_t k) {
    const std::size_t v = k / copies_n, c = k % copies_n;
    if (c > 0 && !mirror_has_blob[v * mirrors_n + c - 1]) return;
    const StagedFileVersion& s = *staged[v];
    const std::filesystem::path& folder = c == 0 ? copies.primary : copies.mirrors[c - 1];
    auto w = AtomicStreamWrite::begin(node_path(folder, s.file_id), kTagFileNode);
    std::expected<void, std::string> written = w ? w->write(s.node_bytes) : std::unexpected(std::move(w.error()));
    if (written) written = w->flush();
    if (written && c == 0) written = w->commit(&primary_nodes[v]);
    if (written)
      nodes[k].emplace(std::move(*w));
    else if (c == 0)
      node_failed[v] = std::move(written.error());
  });
  std::size_t committed = placing;
  for (std::size_t v = 0; v < placing; ++v)
    if (node_failed[v]) {
      committed = v;
      hold_back(v, std::move(*node_failed[v]));
      break;
    }
  for (std::size_t v = 0; v < committed; ++v)
    for (const auto& t : primary_nodes[v].targets()) flushes.primary.add(t);
  for (std::size_t v = committed + 1; v < placing; ++v)
    if (!primary_nodes[v].empty()) ::unlink(primary_nodes[v].targets().front().c_str());
  // The mirrors' nodes of the files now in place at the primary, side by
  // side, and what each file's commit kept let go on the same threads.
  std::vector<DeferredFolderFlushes> mirror_nodes(committed * mirrors_n);
  threads.run(placing, [&](std::size_t v) {
    for (std::size_t m = 0; v < committed && m < mirrors_n; ++m)
      if (auto& node = nodes[v * copies_n + 1 + m]) (void)node->commit(&mirror_nodes[v * mirrors_n + m]);
    for (std::size_t c = 0; c < copies_n; ++c) nodes[v * copies_n + c].reset();
    staged[v].reset();
    primary_blobs[v] = {};
    primary_nodes[v] = {};
  });
  for (const DeferredFolderFlushes& one : mirror_nodes)
    for (const auto& t : one.targets()) flushes.mirrors.add(t);
  staged.clear();
  if (!later)
    if (auto ok = now.flush(); !ok && !error) error.emplace(Step::Output, std::move(ok.error()));
  return {committed, std::move(error)};
}

}  // namespace qs
