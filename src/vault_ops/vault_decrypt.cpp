#include "vault_ops/vault_decrypt.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "files/temp_file.hpp"
#include "files/whole_file.hpp"
#include "vault/check/integrity_scan.hpp"
#include "vault/objects/blob_stream.hpp"
#include "vault/objects/node_files.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/tree_links.hpp"
#include "vault_ops/blob_copies.hpp"
#include "vault_ops/legacy_layout.hpp"
#include "vault_ops/object_id_text.hpp"
#include "vault_ops/output_names.hpp"
#include "vault_ops/vault_context.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

using Kind = SelectableObject::Kind;

// The walks up the parent links stop after this many steps.
constexpr int kParentWalkLimit = 256;

// Whether following parent links up from the file reaches the folder.
bool lies_below(const SelectionIndex& index, std::uint64_t file, std::uint64_t folder) {
  std::uint64_t at = file;
  for (int i = 0; i < kParentWalkLimit; ++i) {
    const auto it = index.find(at);
    if (it == index.end()) return false;
    const std::uint64_t parent = it->second.parent;
    if (parent == folder) return true;
    if (parent == 0 || parent == at) return false;
    at = parent;
  }
  return false;
}

// The folder of a file below a chosen folder: the chosen folder's name, then
// the names of the folders between, from the top down; the chosen folder's
// name alone when the chain breaks before it.
fs::path relative_folder(const SelectionIndex& index, std::uint64_t file, std::uint64_t folder,
                         const std::string& folder_name) {
  std::vector<const std::string*> between;
  std::uint64_t at = index.at(file).parent;
  for (;;) {
    if (at == folder) break;
    if (between.size() >= kParentWalkLimit) return fs::path(folder_name);
    const auto it = index.find(at);
    if (it == index.end() || it->second.kind != Kind::Folder) return fs::path(folder_name);
    between.push_back(&it->second.inner_name);
    if (it->second.parent == at) return fs::path(folder_name);
    at = it->second.parent;
  }
  fs::path out(folder_name);
  for (auto it = between.rbegin(); it != between.rend(); ++it) out /= **it;
  return out;
}

// The node files of the primary that open and belong to this vault: the
// selection's view and the file nodes. Counts every node file met.
struct NodeIndex {
  SelectionIndex selection;
  std::unordered_map<std::uint64_t, FileNode> files;
  std::size_t node_files = 0;
};

// The node `id` of this vault as the first mirror that holds it whole has
// it, for a primary whose copy fails.
std::optional<StoredNode> node_from_mirrors(const VaultContext& ctx, std::uint64_t id) {
  for (const fs::path& mirror : ctx.mirror_folders()) {
    auto bytes = read_whole_file(node_path(mirror, id));
    if (!bytes) continue;
    auto node = open_stored_node(ctx.integrity(), ctx.key_uid(), *bytes);
    if (node && node_vault_id(*node) == ctx.vault_id && node_id(*node) == id) return std::move(*node);
  }
  return std::nullopt;
}

NodeIndex index_nodes(const VaultContext& ctx) {
  NodeIndex index;
  auto enter = [&](StoredNode& node) {
    const std::uint64_t id = node_id(node);
    const std::string hex = object_id_hex(id);
    if (auto* f = std::get_if<FileNode>(&node)) {
      index.selection[id] = SelectableObject{Kind::File, f->parent_object_id, {}, {}};
      index.files[id] = std::move(*f);
    } else {
      const DirNode& d = std::get<DirNode>(node);
      index.selection[id] = SelectableObject{Kind::Folder, d.parent_object_id, sanitize_output_name(d.name, "folder"),
                                             sanitize_output_name(d.name, hex)};
      index.files.erase(id);
    }
  };
  // Node files of the primary that do not open as the node their name says.
  std::vector<std::uint64_t> failed;
  for_each_node_file(ctx.primary_folder, [&](const fs::path& path, std::span<const std::uint8_t> bytes) {
    ++index.node_files;
    const auto named = store_file_id(path.filename().string(), kNodeExtension);
    auto node = open_stored_node(ctx.integrity(), ctx.key_uid(), bytes);
    if (!node || node_vault_id(*node) != ctx.vault_id || (named && node_id(*node) != *named)) {
      if (named) failed.push_back(*named);
      return;
    }
    enter(*node);
  });
  for (std::uint64_t id : failed)
    if (!index.selection.contains(id))
      if (auto node = node_from_mirrors(ctx, id)) enter(*node);
  // A node whose folder is gone, or that stands in a loop of folders, lies
  // in the root, as the tree shows it: the whole vault takes it along.
  std::unordered_map<std::uint64_t, NodeLink> links;
  links.reserve(index.selection.size());
  for (const auto& [id, object] : index.selection) links[id] = NodeLink{object.parent, object.kind == Kind::Folder};
  for (std::uint64_t top : detached_tops(links)) index.selection.at(top).parent = kRootDirId;
  return index;
}

// One placed file of the current layout written out.
DecryptObjectResult write_stage1_file(VaultContext& ctx, std::uint64_t id, const FileNode& node, const fs::path& dest,
                                      int dest_fd, const Placement& placement, TransferMeter* meter) {
  const std::string hex = object_id_hex(id);
  const std::string name = sanitize_output_name(node.name, hex);
  const auto failed = [&](std::string message) { return failed_entry(id, name, std::move(message)); };
  if (node.content_kind != kContentKindBlob) return failed("Unsupported Stage 1 content kind");

  auto seed = read_file_seed_slice(ctx.drive.file, node.file_seed_start_abs);
  if (!seed) return failed("read file seed slice: " + seed.error());
  auto payload_key = derive_file_payload_key(seed->span(), ctx.key_uid(), ctx.vault_id, id);
  seed->clear();
  if (!payload_key) return failed("blob decrypt failed: " + payload_key.error());

  const fs::path folder = placement.folder.empty() ? dest : dest / placement.folder;
  const fs::path first_choice = folder / name;
  if (!stays_below(dest, first_choice))
    return failed(fmt::format("output path '{}' leaves the destination folder", path_display(first_choice)));
  // Every folder below the destination is entered beneath it, never through
  // a link: one planted there is a name taken, and the folder goes beside it.
  auto into = open_output_folder(dest_fd, dest, placement.folder);
  if (!into) return failed(fmt::format("create output dir '{}': {}", path_display(folder), into.error().text));
  const fs::path in_folder = into->by_descriptor();
  // From here on a failure takes away the folders this file made.
  auto undo = [&](std::string message) {
    remove_created_folders(into->created);
    return failed(std::move(message));
  };
  const auto write_failed = [&](std::string_view cause) {
    return undo(fmt::format("write output '{}': {}", path_display(first_choice), cause));
  };

  // Plaintext reaches only this unnamed 0600 file until the tag has held.
  auto tmp = TempFile::create_in(in_folder, "dec");
  if (!tmp) return write_failed(tmp.error().text);
  bool first = true;
  auto fresh_sink = [&]() -> std::expected<BlobSink, std::string> {
    // A copy that failed part way leaves nothing of its bytes behind.
    if (!std::exchange(first, false))
      if (auto rewound = rewind_output(tmp->fd()); !rewound) return std::unexpected(std::move(rewound.error()));
    BlobSink sink = flushed_fd_sink(tmp->fd());
    if (meter)
      sink = [meter, out = std::move(sink)](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
        auto written = out(bytes);
        if (written) meter->bytes(bytes.size());
        return written;
      };
    return sink;
  };
  auto head = read_current_blob(ctx, node, payload_key->span(), fresh_sink);
  if (!head) {
    const BlobReadFailure& f = head.error();
    switch (f.step) {
      case BlobReadFailure::Step::Missing:
        return undo(fmt::format("Missing blob object '{}': {}", path_display(f.path), f.text));
      case BlobReadFailure::Step::Output:
        return write_failed(f.text);
      case BlobReadFailure::Step::Prefix:
        return undo(f.text);
      case BlobReadFailure::Step::Input:
      case BlobReadFailure::Step::Crypto:
        break;
    }
    return undo("blob decrypt failed: " + f.text);
  }
  auto placed = place_without_replacing(in_folder, name, [&](const fs::path& p) { return tmp->commit_no_replace(p); });
  if (!placed) return write_failed(placed.error().text);
  return DecryptObjectResult{hex, name, true, std::nullopt, path_display(into->shown / placed->filename())};
}

std::expected<std::vector<DecryptObjectResult>, std::string> decrypt_stage1_objects(VaultContext& ctx, NodeIndex& index,
                                                                                    const std::vector<std::string>& ids,
                                                                                    const fs::path& dest,
                                                                                    const TransferReport& report) {
  Placements placements;
  std::vector<DecryptObjectResult> results = place_selection(index.selection, ids, placements);
  // The destination itself as the user named it; everything below it is
  // entered through this descriptor.
  auto dest_fd = open_fd(to_long_path(dest), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dest_fd) return fail(fmt::format("open destination dir '{}': {}", path_display(dest), dest_fd.error().text));
  std::optional<TransferMeter> meter;
  if (report) {
    std::uint64_t bytes = 0;
    for (const auto& [id, placement] : placements) bytes += index.files.at(id).data_len;
    meter.emplace(report, placements.size(), bytes);
    meter->start();
  }
  for (const auto& [id, placement] : placements) {
    const FileNode& node = index.files.at(id);
    results.push_back(write_stage1_file(ctx, id, node, dest, dest_fd->get(), placement, meter ? &*meter : nullptr));
    if (meter) meter->file_done(node.data_len);
  }
  return results;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(to_long_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DecryptObjectResult failed_entry(std::uint64_t id, std::string display_name, std::string message) {
  return DecryptObjectResult{object_id_hex(id), std::move(display_name), false, std::move(message), std::nullopt};
}

std::vector<DecryptObjectResult> place_selection(const SelectionIndex& index, const std::vector<std::string>& ids,
                                                 Placements& placements) {
  std::vector<DecryptObjectResult> results;
  for (const std::string& text : ids) {
    const std::string trimmed(trim_ws(text));
    if (trimmed.empty()) continue;
    auto id = parse_hex_u64_named(trimmed, kFileObjectIdField);
    if (!id) {
      results.push_back(DecryptObjectResult{trimmed, trimmed, false, std::move(id.error()), std::nullopt});
      continue;
    }
    const auto it = index.find(*id);
    if (it == index.end()) {
      const std::string hex = object_id_hex(*id);
      results.push_back(failed_entry(*id, hex, std::string(kObjectNotFound)));
      continue;
    }
    if (it->second.kind == Kind::File) {
      placements.try_emplace(*id, Placement{});
      continue;
    }
    if (it->second.kind != Kind::Folder) continue;
    for (const auto& [file, object] : index) {
      if (object.kind != Kind::File || !lies_below(index, file, *id)) continue;
      Placement& p = placements[file];
      if (p.through_folder) continue;
      p = Placement{relative_folder(index, file, *id, it->second.chosen_name), true};
    }
  }
  return results;
}

std::expected<std::vector<DecryptObjectResult>, std::string> decrypt_vault_objects(
    const AppState& state, SecretStore& pad_keys, std::uint64_t vault_id,
    const std::vector<std::string>& file_object_ids_hex, const fs::path& dest, const TransferReport& report) {
  std::error_code ec;
  fs::create_directories(to_long_path(dest), ec);
  if (ec) return fail(fmt::format("create destination dir '{}': {}", path_display(dest), errno_text(ec.value())));

  auto ctx = open_vault_context(state, pad_keys, vault_id,
                                {DriveRule::MasterElseSlave, StoreFolders::None, FolderFailure::Ignore});
  if (!ctx) return fail(std::move(ctx.error()));
  const fs::path n = node_folder(ctx->primary_folder);
  if (!is_folder(n)) return decrypt_legacy_vault_objects(state, pad_keys, *ctx, file_object_ids_hex, dest);
  // Node files are never read through a link: an n that is one cannot be listed.
  if (auto listed = open_fd(to_long_path(n), O_RDONLY | O_DIRECTORY | O_NOFOLLOW); !listed)
    return fail(fmt::format("read_dir '{}': {}", path_display(n), listed.error().text));
  NodeIndex index = index_nodes(*ctx);
  // A folder that only shows the vault (the tree makes n) does not hide a
  // legacy store.
  if (index.node_files == 0 && is_folder(legacy_object_folder(ctx->primary_folder)))
    return decrypt_legacy_vault_objects(state, pad_keys, *ctx, file_object_ids_hex, dest);
  return decrypt_stage1_objects(*ctx, index, file_object_ids_hex, dest, report);
}

}  // namespace qs
