#pragma once
// The node files of a vault folder, read on several threads: the walk that
// the tree, the indexes of deletion and layout changes and the decryption
// out of a vault share.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>

#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"
#include "vault/objects/stored_node.hpp"

namespace qs {

// Every node file of a vault folder: the regular files n/<sub>/<name>.node
// (extension in any letter case) of each real subfolder of n, in listing
// order, with their bytes. Links are never followed; entries that cannot be
// read are skipped; a missing n gives nothing. Files of more than 64 KiB,
// far beyond any node, are skipped unread. The files are read on several
// threads a batch at a time; `visit` runs on the calling thread, in order.
using NodeFileVisit = std::function<void(const std::filesystem::path&, std::span<const std::uint8_t>)>;
void for_each_node_file(const std::filesystem::path& vault_folder, const NodeFileVisit& visit);

// Every node of the vault folder that opens under the keys, in the order
// of for_each_node_file; the files are read and opened on several threads.
void for_each_stored_node(const std::filesystem::path& vault_folder, const IntegrityKeys& keys, const KeyUid& key_uid,
                          const std::function<void(const std::filesystem::path&, StoredNode&)>& visit);

// How much one batch holds at most: files (kNodeFileBatch, a vault of a
// few thousand entries in one go) and open subfolders of n (so a vault with
// a great many of them cannot use up the descriptors).
inline constexpr std::size_t kNodeFileBatch = 4096;
struct NodeBatchLimits {
  std::size_t files = kNodeFileBatch;
  std::size_t folders = 64;
};

// The same walk with a step of each file's own on the reading threads:
// `on_reader(slot, path, bytes)` for the files of one batch (slot 0 .. the
// batch's size - 1; calls for different slots run at once), then
// `after_batch(count)` on the calling thread once the batch of `count`
// files is read, before the next one starts. A file that cannot be read
// leaves its slot untouched.
void read_node_files_in_batches(
    const std::filesystem::path& vault_folder,
    const std::function<void(std::size_t, const std::filesystem::path&, std::span<const std::uint8_t>)>& on_reader,
    const std::function<void(std::size_t)>& after_batch, NodeBatchLimits limits = {});

}  // namespace qs
