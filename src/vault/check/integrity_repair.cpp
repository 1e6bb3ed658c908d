/*
 * Checks and repairs the objects of one vault: scan, deletion records, judging, settling, then
 * detached nodes, leftovers, the auth blob and the tally. `IntegrityRun` keeps one `Judged` per
 * inventory object with one `Copy` slot per location, so an index means the same location
 * throughout. Nodes are judged before blobs, because the winning file node tells which blob is
 * current and where its key comes from. The workers that judge only read files and fill their own
 * location's slots; winners are chosen and objects settled after them, one at a time. A failure on
 * one object becomes a summary line and clears `ok`, and the run goes on.
 */
#include "vault/check/integrity_repair.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "files/temp_file.hpp"
#include "vault/check/deletion_sweep.hpp"
#include "vault/check/integrity_auth_blob.hpp"
#include "vault/check/integrity_scan.hpp"
#include "vault/check/location_workers.hpp"
#include "vault/check/store_files.hpp"
#include "vault/check/tree_repair.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/vault_texts.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

IoResult<std::vector<std::uint8_t>> read_node_file(int vault_fd, std::string_view rel) {
  auto fd = open_store_file(vault_fd, rel);
  if (!fd) return io_fail(fd.error());
  auto size = fd_size(fd->get());
  if (!size) return io_fail(size.error());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  auto n = read_full(fd->get(), bytes);
  if (!n) return io_fail(n.error());
  // The size was asked for before the read, so a file that shrank in between gives fewer bytes.
  // Cutting the buffer keeps its zero filling from passing as file content.
  bytes.resize(*n);
  return bytes;
}

std::expected<StoredNode, std::string> open_node_copy(int vault_fd, std::string_view rel, const IntegrityKeys& keys,
                                                      const KeyUid& key_uid) {
  auto bytes = read_node_file(vault_fd, rel);
  if (!bytes) return std::unexpected("read node: " + bytes.error().text);
  auto node = open_stored_node(keys, key_uid, *bytes);
  if (node) return std::move(*node);
  switch (node.error().fault) {
    case NodeFault::TooShort:
      return std::unexpected("node file too short");
    case NodeFault::NotNode:
      return std::unexpected("node magic mismatch");
    case NodeFault::NoKind:
      return std::unexpected("node file too short for header");
    case NodeFault::UnknownKind:
      return std::unexpected(fmt::format("unknown node kind: {}", *node.error().kind));
    // This fault alone keeps the opener's own text, returned below the switch; the others get a
    // fixed one.
    case NodeFault::Unopened:
      break;
  }
  return std::unexpected(std::move(node.error().text));
}

// The run's start on the clock that stamps files, so that a file written
// after it never reads as older.
timespec coarse_now() {
  // The coarse clock stands still between ticks. A precise start of 10.0035 s could be followed by
  // a file stamped 10.0000 s, the last tick, which would then look older than the run and be open
  // to removal.
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}

// Strictly before: with a start of 100 s and 500 ns, a file stamped 100 s and 499 ns is older,
// while one stamped exactly at the start is not and stays.
bool modified_before(const struct stat& st, const timespec& t) {
  return st.st_mtim.tv_sec < t.tv_sec || (st.st_mtim.tv_sec == t.tv_sec && st.st_mtim.tv_nsec < t.tv_nsec);
}

// Good is provisional until a winner is chosen: a copy that authenticates but disagrees with the
// winner becomes Differs. Damaged and Differs are both replaced, and are kept apart so that the
// tally can count them separately.
enum class CopyState : std::uint8_t { Absent, Good, Damaged, Differs };

// One location's copy of one object. `node` is filled for a node copy that authenticated, `blob`
// for a blob copy that did, and either stays filled when the state later turns to Differs.
struct Copy {
  CopyState state = CopyState::Absent;
  std::string error;  // why a damaged copy failed
  std::optional<StoredNode> node;
  std::optional<AuthenticatedBlob> blob;
};

// What the run does with a blob: authenticate it (the blob its file's node
// names), remove it (no node refers to it), or leave it (its file's node has
// no good copy, so nothing can judge it).
enum class BlobRole : std::uint8_t { Current, Unreferenced, Unjudged };

// One inventory object with its copies by location index. `key` and `entry` point into the scan's
// inventory map, so the entries must stay in that map for as long as the object is in use. An
// empty `source` after judging means no good copy, or a blob that is not current and was not
// opened.
struct Judged {
  const std::string* key = nullptr;
  const InventoryEntry* entry = nullptr;
  std::vector<Copy> copies;
  BlobRole role = BlobRole::Current;
  std::optional<std::size_t> source;  // the copy that wins: the lowest good one
};

// Compares what authentication already returned, so two copies need no second read. Both have
// passed under the same file key by the time they get here.
bool same_blob(const AuthenticatedBlob& a, const AuthenticatedBlob& b) { return a.head == b.head && a.tag == b.tag; }

// What one location gave up.
struct Removed {
  std::uint64_t temporaries = 0;
  std::uint64_t blobs = 0;
  std::uint64_t blob_bytes = 0;
};

// One run over the inventory: the verdict on each copy, the copies written
// and removed, and the summary lines.
class IntegrityRun {
 public:
  // Needs `scan.inventory` to be set, and keeps references to `scan` and `master`, which must
  // outlive the run. Each slot starts as Absent, and the role Current is only a placeholder for
  // blobs until assign_blob_roles has run.
  IntegrityRun(ObjectScan& scan, DriveKey& master, std::uint64_t vault_id, timespec start)
      : scan_(scan),
        r_(scan.result),
        locations_(scan.locations),
        master_(master),
        vault_id_(vault_id),
        start_(start),
        removed_(scan.locations.size()) {
    for (const auto& [key, entry] : scan.inventory->objects)
      objects_.push_back(Judged{&key, &entry, std::vector<Copy>(locations_.size()), BlobRole::Current, std::nullopt});
  }

  std::size_t object_count() const { return objects_.size(); }

  // Every copy judged: the nodes first, since a blob is opened with the key
  // its file's node gives.
  void judge() {
    // Each worker writes slot i of the objects and no other, so the workers need no lock between
    // them. The step after each pass reads all slots and relies on every worker being done.
    for_each_location(locations_.size(), [&](std::size_t i) { judge_nodes_at(i); });
    choose_nodes();
    assign_blob_roles();
    derive_blob_keys();
    for_each_location(locations_.size(), [&](std::size_t i) { judge_blobs_at(i); });
    choose_blobs();
  }

  // Acts on the verdicts, so judge() must have run. A blob that is not current ends here: an
  // unreferenced one is removed, an unjudged one is left without a line.
  void settle(std::size_t index) {
    Judged& o = objects_[index];
    if (o.entry->kind == ObjectKind::Blob && o.role != BlobRole::Current) {
      if (o.role == BlobRole::Unreferenced) remove_unreferenced(o);
      return;
    }
    for (std::size_t i = 0; i < locations_.size(); ++i)
      if (o.copies[i].state == CopyState::Damaged)
        fmt::print(stderr, "vault_integrity: {} at '{}' failed verification: {}\n", *o.key,
                   path_display(locations_[i].vault_folder / *o.entry->paths[i]), o.copies[i].error);
    // With no good copy there is nothing to write from, so the damaged copies stay where they are.
    if (!o.source) {
      count_up(r_.unrecoverable_objects);
      r_.ok = false;
      r_.summaries.push_back(
          fmt::format("Integrity check: no good copies found for object '{}'{} on any active and online location.",
                      o.entry->display_name, file_named(o)));
      return;
    }
    // The source's own slot is Good, so it is never copied onto itself. With slot 0 damaged, slot
    // 1 good and slot 2 absent, the source is 1, and slots 0 and 2 are written from it.
    for (std::size_t i = 0; i < locations_.size(); ++i)
      if (o.copies[i].state != CopyState::Good) restore(*o.entry, i, *o.source, o.copies[i].state);
  }

  // Has to follow the settling of all objects, which fills the blob counts reported here. The
  // temporaries are removed in a loop of their own first, so that each location's figures are
  // final when its lines are written.
  void remove_leftovers() {
    for (std::size_t i = 0; i < locations_.size(); ++i)
      for (const std::string& rel : scan_.inventory->leftovers[i]) remove_temporary(i, rel);
    for (std::size_t i = 0; i < locations_.size(); ++i) {
      const Removed& gone = removed_[i];
      const std::string& where = locations_[i].info.display_name;
      if (gone.temporaries > 0)
        r_.summaries.push_back(
            fmt::format("Integrity check: removed {} temporary file(s) that interrupted writes left on {}.",
                        gone.temporaries, where));
      if (gone.blobs > 0)
        r_.summaries.push_back(
            fmt::format("Integrity check: removed {} blob file(s) ({} bytes) that no file refers to "
                        "on {}.",
                        gone.blobs, gone.blob_bytes, where));
    }
  }

  void check_auth_blob() { restore_missing_auth_blob(master_, vault_id_, locations_, r_, tally_); }

  // Comes after both the objects and the auth blob, since they count into the same tally.
  void add_tally_lines() {
    std::vector<std::string> names;
    for (const auto& l : locations_) names.push_back(l.info.display_name);
    add_tally_summaries(tally_, names, r_.summaries);
  }

 private:
  void judge_nodes_at(std::size_t i) {
    const int folder = locations_[i].folder.get();
    for (Judged& o : objects_) {
      // A location without a path for the node keeps its slot Absent, which settling later treats
      // as a missing copy.
      if (o.entry->kind != ObjectKind::Node || !o.entry->paths[i]) continue;
      Copy& c = o.copies[i];
      auto node = authenticate_node_copy(folder, *o.entry->paths[i], *scan_.keys, scan_.inventory->key_uid, vault_id_,
                                         o.entry->node_id);
      if (node) {
        c.state = CopyState::Good;
        c.node = std::move(*node);
      } else {
        c.state = CopyState::Damaged;
        c.error = std::move(node.error());
      }
    }
  }

  // The lowest good copy wins; a good copy that says something else is
  // replaced by it.
  void choose_nodes() {
    for (Judged& o : objects_) {
      if (o.entry->kind != ObjectKind::Node) continue;
      // The first good copy becomes the source and later ones are compared with it, not with each
      // other. For the copies damaged, A, B, A the source is 1, slot 2 becomes Differs and slot 3
      // stays Good.
      for (std::size_t i = 0; i < o.copies.size(); ++i) {
        Copy& c = o.copies[i];
        if (c.state != CopyState::Good) continue;
        if (!o.source) {
          o.source = i;
          // From here on the winning copy alone speaks for the file: its blob id, its seed
          // position and its name are what the blob steps use.
          if (const auto* file = std::get_if<FileNode>(&*c.node)) files_.emplace(o.entry->node_id, *file);
        } else if (*c.node != *o.copies[*o.source].node) {
          c.state = CopyState::Differs;
        }
      }
      // False records a node that exists without a good copy. assign_blob_roles must tell that
      // apart from a file id with no node at all.
      node_judged_[o.entry->node_id] = o.source.has_value();
    }
  }

  // When a file's winning node names blob 7, blob 7 is Current and a blob 5 of the same file is
  // Unreferenced. A file whose node has no good copy makes its blobs Unjudged, because removing
  // them could destroy content that is still wanted. A file id with no node, or with a good node
  // that is not a file, leaves its blobs Unreferenced. Needs choose_nodes to have filled both
  // maps.
  void assign_blob_roles() {
    for (Judged& o : objects_) {
      if (o.entry->kind != ObjectKind::Blob) continue;
      const auto file = files_.find(o.entry->file_id);
      if (file != files_.end())
        o.role = file->second.blob_id == o.entry->blob_id ? BlobRole::Current : BlobRole::Unreferenced;
      else if (const auto node = node_judged_.find(o.entry->file_id); node != node_judged_.end() && !node->second)
        o.role = BlobRole::Unjudged;
      else
        o.role = BlobRole::Unreferenced;
    }
  }

  // The payload key of every file whose current blob is to be opened, read
  // once from the MASTER's pad.
  void derive_blob_keys() {
    // Done before the blob workers start, so that they only read the key map and the pad is not
    // read from several threads.
    for (const Judged& o : objects_) {
      if (o.entry->kind != ObjectKind::Blob || o.role != BlobRole::Current) continue;
      const FileNode& node = files_.at(o.entry->file_id);
      if (blob_keys_.contains(node.file_id)) continue;
      auto seed = read_file_seed_slice(master_.file, node.file_seed_start_abs);
      if (!seed) {
        // The failure is stored rather than skipped: judge_blobs_at looks the key up with at() and
        // expects an entry for every current blob.
        blob_keys_.emplace(node.file_id, std::unexpected("read file seed slice: " + seed.error()));
        continue;
      }
      auto key = derive_file_payload_key(seed->span(), scan_.inventory->key_uid, vault_id_, node.file_id);
      // The seed serves only the derivation, so it is cleared before the key is stored.
      seed->clear();
      blob_keys_.emplace(node.file_id, std::move(key));
    }
  }

  void judge_blobs_at(std::size_t i) {
    const int folder = locations_[i].folder.get();
    // One buffer per worker, reused from blob to blob. It must not be shared, since each
    // verification reads its file through it.
    std::vector<std::uint8_t> buffer;
    for (Judged& o : objects_) {
      if (o.entry->kind != ObjectKind::Blob || o.role != BlobRole::Current || !o.entry->paths[i]) continue;
      Copy& c = o.copies[i];
      const auto& key = blob_keys_.at(o.entry->file_id);
      // Without the key no copy can be verified, so each one present counts as damaged with the
      // key's error as its cause. The blob then has no source and none of its copies is
      // overwritten.
      if (!key) {
        c.state = CopyState::Damaged;
        c.error = key.error();
        continue;
      }
      const BlobExpectation want{vault_id_, o.entry->file_id, o.entry->blob_id, key->span(), scan_.inventory->key_uid};
      auto blob = verify_blob_copy(folder, *o.entry->paths[i], want, buffer);
      if (blob) {
        c.state = CopyState::Good;
        c.blob = *blob;
      } else {
        c.state = CopyState::Damaged;
        c.error = std::move(blob.error());
      }
    }
  }

  // The same choice as for nodes, with head and tag compared in place of the content.
  void choose_blobs() {
    for (Judged& o : objects_) {
      if (o.entry->kind != ObjectKind::Blob || o.role != BlobRole::Current) continue;
      for (std::size_t i = 0; i < o.copies.size(); ++i) {
        Copy& c = o.copies[i];
        if (c.state != CopyState::Good) continue;
        if (!o.source)
          o.source = i;
        else if (!same_blob(*c.blob, *o.copies[*o.source].blob))
          c.state = CopyState::Differs;
      }
    }
  }

  // " (file '{name}')" for a blob whose file's node is known.
  std::string file_named(const Judged& o) const {
    if (o.entry->kind != ObjectKind::Blob) return {};
    const auto file = files_.find(o.entry->file_id);
    return file == files_.end() ? std::string{} : fmt::format(" (file '{}')", file->second.name);
  }

  // Writes the winning copy to the target under the source's relative path, even if the target's
  // own copy has another name. `had_repairs` and the tally change only once the copy has
  // succeeded.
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
    // A failed copy returns before anything obsolete is removed, so a target whose old copy has
    // another name still keeps that file.
    if (auto copied = copy_into_folder(from.folder.get(), rel, folder->get(), rel_file_name(rel)); !copied) {
      fail_line(fmt::format("Integrity repair: failed to copy object '{}' from '{}' to '{}' for location '{}': {}",
                            entry.display_name, path_display(from.vault_folder / rel), path_display(target_path),
                            to.info.display_name, copied.error().text));
      return;
    }
    r_.had_repairs = true;
    RestoredCounts& counts = tally_[{target, source}];
    count_up(state == CopyState::Damaged   ? counts.damaged
             : state == CopyState::Differs ? counts.differed
                                           : counts.missing);
    // A copy replaced under another name than the one just written goes.
    if (state != CopyState::Absent && *entry.paths[target] != rel) remove_obsolete(entry, to, *entry.paths[target]);
  }

  // Called once the new copy stands, with `own` as the target's former path. A failure here leaves
  // an extra file behind and is reported, but the restore still counts.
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

  // A blob no node refers to goes wherever it is older than the run (a
  // younger one may belong to a file whose node is still being written),
  // and its file's blob folder with it once that is empty.
  void remove_unreferenced(const Judged& o) {
    for (std::size_t i = 0; i < locations_.size(); ++i) {
      if (!o.entry->paths[i]) continue;
      const std::string& rel = *o.entry->paths[i];
      const UsableLocation& at = locations_[i];
      auto folder = open_store_folder(at.folder.get(), at.vault_folder, rel_folder(rel), false);
      // A folder that cannot be opened is passed over without a line, and the blob in it stays.
      if (!folder) continue;
      const std::string name(rel_file_name(rel));
      struct stat st {};
      // The entry itself is examined, not what a link points to, so a link fails the test for a
      // regular file and is left alone, as is a file stamped at or after the start.
      if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
          !modified_before(st, start_))
        continue;
      if (::unlinkat(folder->get(), name.c_str(), 0) != 0) {
        removal_failed(at, rel, errno);
        continue;
      }
      count_up(removed_[i].blobs);
      removed_[i].blob_bytes += static_cast<std::uint64_t>(st.st_size);
      // For a path x/y/z the file's folder is x/y and its parent x, through which y is removed.
      // AT_REMOVEDIR fails on a folder that still holds something; that is expected while other
      // blobs remain, so the result is ignored.
      const std::string_view file_folder = rel_folder(rel);
      if (auto parent = open_store_folder(at.folder.get(), at.vault_folder, rel_folder(file_folder), false))
        (void)::unlinkat(parent->get(), std::string(rel_file_name(file_folder)).c_str(), AT_REMOVEDIR);
    }
  }

  // A temporary of this program's naming goes when it is older than the run
  // and no writer holds its lock.
  void remove_temporary(std::size_t i, const std::string& rel) {
    const UsableLocation& at = locations_[i];
    auto folder = open_store_folder(at.folder.get(), at.vault_folder, rel_folder(rel), false);
    if (!folder) return;
    const std::string name(rel_file_name(rel));
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from waiting when the name belongs
    // to a FIFO. The type, the age and the lock are then all asked of this one descriptor.
    UniqueFd fd(::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    // The lock is asked about last, once the file is known to be regular and older than the run. A
    // file that fails one of these tests stays without a summary line.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !modified_before(st, start_) ||
        held_by_writer(fd.get()))
      return;
    if (::unlinkat(folder->get(), name.c_str(), 0) != 0) {
      removal_failed(at, rel, errno);
      return;
    }
    count_up(removed_[i].temporaries);
  }

  void removal_failed(const UsableLocation& at, const std::string& rel, int err) {
    fail_line(fmt::format("Integrity repair: failed to remove leftover file '{}' on location '{}': {}",
                          path_display(at.vault_folder / rel), at.info.display_name, errno_text(err)));
  }

  void fail_line(std::string line) {
    r_.summaries.push_back(std::move(line));
    r_.ok = false;
  }

  ObjectScan& scan_;
  // `r_` and `locations_` refer to members of `scan_`, so what is appended here lands in the
  // result the caller returns.
  IntegrityRunResult& r_;
  const std::vector<UsableLocation>& locations_;
  DriveKey& master_;
  std::uint64_t vault_id_;
  timespec start_;
  std::vector<Judged> objects_;                // in the inventory's key order
  std::map<std::uint64_t, bool> node_judged_;  // every node's id: whether a copy of it is good
  std::map<std::uint64_t, FileNode> files_;    // the winning copy of each file node
  // By file id: the payload key, or the reason it could not be had.
  std::map<std::uint64_t, std::expected<SecretBytes, std::string>> blob_keys_;
  std::vector<Removed> removed_;
  // By target and source index; the auth blob's copies are counted here too.
  RepairTally tally_;
};

}  // namespace

std::expected<void, std::string> verify_node_copy(int vault_fd, std::string_view rel, const IntegrityKeys& keys,
                                                  const KeyUid& key_uid) {
  auto node = open_node_copy(vault_fd, rel, keys, key_uid);
  if (!node) return std::unexpected(std::move(node.error()));
  return {};
}

std::expected<StoredNode, std::string> authenticate_node_copy(int vault_fd, std::string_view rel,
                                                              const IntegrityKeys& keys, const KeyUid& key_uid,
                                                              std::uint64_t vault_id, std::uint64_t node_id) {
  auto node = open_node_copy(vault_fd, rel, keys, key_uid);
  if (!node) return node;
  // Opening is not enough: a sound node file lying under another node's name would otherwise count
  // as good and could be copied to every location.
  if (node_vault_id(*node) != vault_id)
    return std::unexpected(
        fmt::format("node vault_id mismatch: expected {:016x}, got {:016x}", vault_id, node_vault_id(*node)));
  // The qualifier is needed because the parameter `node_id` hides the function of that name.
  if (qs::node_id(*node) != node_id)
    return std::unexpected(fmt::format("node id mismatch: expected {:016x}, got {:016x}", node_id, qs::node_id(*node)));
  return node;
}

std::expected<AuthenticatedBlob, std::string> verify_blob_copy(int vault_fd, std::string_view rel,
                                                               const BlobExpectation& expected,
                                                               std::vector<std::uint8_t>& buffer) {
  auto fd = open_store_file(vault_fd, rel);
  if (!fd) return std::unexpected(step_text(kLeadReadBlob, fd.error().text));
  // Errors from reading the input get the "read blob" lead; those of the other steps pass on their
  // own text.
  auto failed = [](BlobStreamError e) {
    return std::unexpected(e.step == BlobStreamError::Step::Input ? step_text(kLeadReadBlob, e.text)
                                                                  : std::move(e.text));
  };
  auto head = read_blob_head_fd(fd->get());
  if (!head) return failed(std::move(head.error()));
  const auto mismatch = [](std::string_view field, std::uint64_t want, std::uint64_t got) {
    return std::unexpected(fmt::format("blob {} mismatch: expected {:016x}, got {:016x}", field, want, got));
  };
  // The ids are compared before the pass over the whole file, so a blob under the wrong name is
  // turned down early, with the field that does not match.
  if (head->vault_id != expected.vault_id) return mismatch("vault_id", expected.vault_id, head->vault_id);
  if (head->file_id != expected.file_id) return mismatch("file_id", expected.file_id, head->file_id);
  if (head->blob_id != expected.blob_id) return mismatch("blob_id", expected.blob_id, head->blob_id);
  auto blob = authenticate_blob_fd(expected.payload_key, expected.key_uid, fd->get(), buffer);
  if (!blob) return failed(std::move(blob.error()));
  return *blob;
}

IntegrityRunResult repair_vault_integrity(const App& app, DriveKey* master, std::uint64_t vault_id,
                                          std::string_view run_id) {
  // Taken before the scan, so that a file written at any moment of the run counts as younger than
  // it.
  const timespec start = coarse_now();
  ObjectScan scan = scan_vault_objects(master, vault_id);
  // Without an inventory there is nothing to judge: one (0, 0) event is sent, and the scan's own
  // lines are the whole result. `master` may be null up to this point.
  if (!scan.inventory) {
    emit_integrity_progress(app, vault_id, run_id, 0, 0);
    return std::move(scan.result);
  }
  // What a deletion record covers is removed wherever it turns up, never
  // judged or copied.
  DeletionSweep deletions(scan.locations, *scan.keys, scan.inventory->key_uid, vault_id);
  // The predicate also does the removal: an entry's copies are removed from the locations as the
  // entry leaves the inventory. This has to happen before the run is built, since that takes
  // pointers to the entries.
  std::erase_if(scan.inventory->objects, [&](const auto& item) {
    const InventoryEntry& entry = item.second;
    // A blob is looked up by its file's id, so one covered id takes the file's node and all its
    // blobs.
    const std::uint64_t node_id = entry.kind == ObjectKind::Node ? entry.node_id : entry.file_id;
    if (!deletions.covers(node_id)) return false;
    deletions.remove_copies(node_id, entry.paths, scan.result);
    return true;
  });
  // Follows the removal of every covered copy, because a record may be pruned only when none of
  // them is left.
  deletions.finish(scan.every_location, scan.result);
  // A scan that ran had the MASTER.
  IntegrityRun run(scan, *master, vault_id, start);
  run.judge();
  const std::uint64_t total = run.object_count();
  if (total == 0) emit_integrity_progress(app, vault_id, run_id, 0, 0);
  // The event is sent after the object is settled, whatever the outcome: three objects give (1,
  // 3), (2, 3) and (3, 3).
  for (std::size_t i = 0; i < run.object_count(); ++i) {
    run.settle(i);
    emit_integrity_progress(app, vault_id, run_id, i + 1, total);
  }
  // This step and the three after it append to the same result, so their order is also the order
  // of the summary lines.
  repair_detached_nodes(scan, vault_id, scan.result);
  run.remove_leftovers();
  run.check_auth_blob();
  run.add_tally_lines();
  // A member is not moved on return by itself, so the move is spelled out. `run` still refers to
  // this result but does not use it again.
  return std::move(scan.result);
}

}  // namespace qs
