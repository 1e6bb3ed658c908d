#include "vault/check/integrity_repair.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "vault/check/integrity_auth_blob.hpp"
#include "vault/check/integrity_scan.hpp"
#include "vault/check/store_files.hpp"
#include "vault/check/tree_repair.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/stored_node.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlobBlockLen = 256 * 1024;

IoResult<std::vector<std::uint8_t>> read_node_file(int vault_fd, std::string_view rel) {
  auto fd = open_store_file(vault_fd, rel);
  if (!fd) return io_fail(fd.error());
  auto size = fd_size(fd->get());
  if (!size) return io_fail(size.error());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  auto n = read_full(fd->get(), bytes);
  if (!n) return io_fail(n.error());
  bytes.resize(*n);
  return bytes;
}

enum class CopyState : std::uint8_t { Absent, Good, Damaged };

// One run over the inventory: the verdict on each copy, the copies written
// and the summary lines.
class IntegrityRun {
 public:
  IntegrityRun(ObjectScan& scan, std::uint64_t vault_id)
      : scan_(scan), r_(scan.result), locations_(scan.locations), vault_id_(vault_id) {}

  void check(const std::string& key, const InventoryEntry& entry) {
    std::vector<CopyState> states(locations_.size(), CopyState::Absent);
    std::optional<std::size_t> source;
    for (std::size_t i = 0; i < locations_.size(); ++i) {
      if (!entry.paths[i]) continue;
      const int folder = locations_[i].folder.get();
      auto verdict = entry.kind == ObjectKind::Node
                         ? verify_node_copy(folder, *entry.paths[i], *scan_.keys, scan_.inventory->key_uid)
                         : verify_blob_copy(folder, *entry.paths[i], vault_id_);
      if (verdict) {
        states[i] = CopyState::Good;
        if (!source) source = i;
      } else {
        states[i] = CopyState::Damaged;
        fmt::print(stderr, "vault_integrity: {} at '{}' failed verification: {}\n", key,
                   path_display(locations_[i].vault_folder / *entry.paths[i]), verdict.error());
      }
    }
    if (!source) {
      count_up(r_.unrecoverable_objects);
      r_.ok = false;
      r_.summaries.push_back(
          fmt::format("Integrity check: no good copies found for object '{}' on any active and online location.",
                      entry.display_name));
      return;
    }
    for (std::size_t i = 0; i < locations_.size(); ++i)
      if (states[i] != CopyState::Good) restore(entry, i, *source, states[i]);
  }

  void check_auth_blob(DriveKey& master) { restore_missing_auth_blob(master, vault_id_, locations_, r_, tally_); }

  void add_tally_lines() {
    std::vector<std::string> names;
    for (const auto& l : locations_) names.push_back(l.info.display_name);
    add_tally_summaries(tally_, names, r_.summaries);
  }

 private:
  void restore(const InventoryEntry& entry, std::size_t target, std::size_t source, CopyState state) {
    const std::string& rel = *entry.paths[source];
    const UsableLocation& from = locations_[source];
    const UsableLocation& to = locations_[target];
    const fs::path target_path = to.vault_folder / rel;
    auto folder = open_store_folder(to.folder.get(), to.vault_folder, rel_folder(rel), true);
    if (!folder) {
      fail_line(fmt::format("Integrity repair: could not create directory '{}' for location '{}': {}",
                            path_display(target_path.parent_path()), to.info.display_name, folder.error().text));
      return;
    }
    if (auto copied = copy_into_folder(from.folder.get(), rel, folder->get(), rel_file_name(rel)); !copied) {
      fail_line(fmt::format("Integrity repair: failed to copy object '{}' from '{}' to '{}' for location '{}': {}",
                            entry.display_name, path_display(from.vault_folder / rel), path_display(target_path),
                            to.info.display_name, copied.error().text));
      return;
    }
    r_.had_repairs = true;
    RestoredCounts& counts = tally_[{target, source}];
    count_up(state == CopyState::Damaged ? counts.damaged : counts.missing);
    // A damaged copy under another name than the one just written goes.
    if (state == CopyState::Damaged && *entry.paths[target] != rel) remove_obsolete(entry, to, *entry.paths[target]);
  }

  void remove_obsolete(const InventoryEntry& entry, const UsableLocation& at, const std::string& own) {
    const fs::path path = at.vault_folder / own;
    auto folder = open_store_folder(at.folder.get(), at.vault_folder, rel_folder(own), false);
    std::string cause;
    if (!folder)
      cause = folder.error().text;
    else if (::unlinkat(folder->get(), std::string(rel_file_name(own)).c_str(), 0) != 0)
      cause = errno_text(errno);
    else
      return;
    fail_line(fmt::format(
        "Integrity repair: failed to remove obsolete damaged file '{}' for object '{}' on location '{}': {}",
        path_display(path), entry.display_name, at.info.display_name, cause));
  }

  void fail_line(std::string line) {
    r_.summaries.push_back(std::move(line));
    r_.ok = false;
  }

  ObjectScan& scan_;
  IntegrityRunResult& r_;
  const std::vector<UsableLocation>& locations_;
  std::uint64_t vault_id_;
  RepairTally tally_;
};

}  // namespace

std::expected<void, std::string> verify_node_copy(int vault_fd, std::string_view rel, const IntegrityKeys& keys,
                                                  const KeyUid& key_uid) {
  auto bytes = read_node_file(vault_fd, rel);
  if (!bytes) return std::unexpected("read node: " + bytes.error().text);
  auto node = open_stored_node(keys, key_uid, *bytes);
  if (node) return {};
  switch (node.error().fault) {
    case NodeFault::TooShort:
      return std::unexpected("node file too short");
    case NodeFault::NotNode:
      return std::unexpected("node magic mismatch");
    case NodeFault::NoKind:
      return std::unexpected("node file too short for header");
    case NodeFault::UnknownKind:
      return std::unexpected(fmt::format("unknown node kind: {}", *node.error().kind));
    case NodeFault::Unopened:
      break;
  }
  return std::unexpected(std::move(node.error().text));
}

std::expected<void, std::string> verify_blob_copy(int vault_fd, std::string_view rel, std::uint64_t vault_id) {
  auto fd = open_store_file(vault_fd, rel);
  if (!fd) return std::unexpected("read blob: " + fd.error().text);
  // Read to the length the file has, in blocks: the blob's size never
  // decides how much memory the check takes.
  auto size = fd_size(fd->get());
  if (!size) return std::unexpected("read blob: " + size.error().text);
  thread_local std::vector<std::uint8_t> block(kBlobBlockLen);
  std::array<std::uint8_t, kBlobHeadLen> head{};
  std::size_t head_len = 0;
  std::uint64_t total = 0;
  while (total < *size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(*size - total, block.size()));
    auto n = read_full(fd->get(), std::span(block).first(want));
    if (!n) return std::unexpected("read blob: " + n.error().text);
    const std::size_t take = std::min(*n, head.size() - head_len);
    std::copy_n(block.begin(), take, head.begin() + head_len);
    head_len += take;
    total += *n;
    if (*n < want) break;  // shorter now than when it was measured
  }
  auto parsed = parse_blob_object(std::span(head).first(head_len));
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->head.vault_id != vault_id)
    return std::unexpected(
        fmt::format("blob vault_id mismatch: expected {:016x}, got {:016x}", vault_id, parsed->head.vault_id));
  std::uint64_t expected = 0;
  if (__builtin_add_overflow(parsed->head.payload_len, kXChaChaTagBytes, &expected))
    expected = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t got = total - kBlobHeadLen;
  if (got != expected)
    return std::unexpected(fmt::format("blob ciphertext length mismatch: expected {}, got {}", expected, got));
  return {};
}

IntegrityRunResult repair_vault_integrity(const App& app, DriveKey* master, std::uint64_t vault_id,
                                          std::string_view run_id) {
  ObjectScan scan = scan_vault_objects(master, vault_id);
  if (!scan.inventory) {
    emit_integrity_progress(app, vault_id, run_id, 0, 0);
    return std::move(scan.result);
  }
  const auto& objects = scan.inventory->objects;
  IntegrityRun run(scan, vault_id);
  if (objects.empty()) emit_integrity_progress(app, vault_id, run_id, 0, 0);
  const std::uint64_t total = objects.size();
  std::uint64_t processed = 0;
  for (const auto& [key, entry] : objects) {
    run.check(key, entry);
    count_up(processed);
    emit_integrity_progress(app, vault_id, run_id, processed, total);
  }
  repair_detached_nodes(scan, vault_id, scan.result);
  // A scan that ran had the MASTER.
  run.check_auth_blob(*master);
  run.add_tally_lines();
  return std::move(scan.result);
}

}  // namespace qs
