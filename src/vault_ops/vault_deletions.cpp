/*
 * Carries a deletion across the primary and its mirrors with a record file that is first pending,
 * then settled. A deletion runs record_deletion, removes the files itself, then passes the
 * returned id to mark_deletion_settled. If it stops in between, a later settle_deletions merges
 * the records of every location, finishes those pending anywhere and caches the covered ids in the
 * context.
 */
#include "vault_ops/vault_deletions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "crypto/random.hpp"
#include "files/atomic_write.hpp"
#include "vault_ops/vault_folders.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr int kRecordIdDraws = 64;

// One record as the locations hold it.
struct Holding {
  DeletionRecord record;
  // The sealed bytes from the first location that had the record, written unchanged wherever it is
  // missing.
  std::vector<std::uint8_t> bytes;
  // Indexed like all_folders; empty where the location lacks the record.
  std::vector<std::optional<RecordState>> at;  // per location, primary first
};

std::vector<fs::path> all_folders(const VaultContext& ctx) {
  std::vector<fs::path> folders{ctx.primary_folder};
  for (fs::path& m : ctx.mirror_folders()) folders.push_back(std::move(m));
  return folders;
}

// True for a dangling link too; an lstat that fails for another reason counts as absent.
bool exists_nofollow(const fs::path& path) {
  struct stat st {};
  return ::lstat(to_long_path(path).c_str(), &st) == 0;
}

// The record as settled at one location: the pending file renamed, or the
// bytes written when the location lacks the record.
void settle_at(const fs::path& folder, std::uint64_t record_id, std::span<const std::uint8_t> bytes) {
  const fs::path pending = deletion_record_path(folder, record_id, RecordState::Pending);
  const fs::path settled = deletion_record_path(folder, record_id, RecordState::Settled);
  const bool has_pending = exists_nofollow(pending);
  // Already settled here: only a leftover pending name has to go.
  if (exists_nofollow(settled)) {
    if (has_pending) (void)::unlink(to_long_path(pending).c_str());
    return;
  }
  if (has_pending) {
    (void)::rename(to_long_path(pending).c_str(), to_long_path(settled).c_str());
    return;
  }
  (void)atomic_write_file(settled, bytes, kTagDeletionRecord);
}

// With states {settled, pending, none}, only the third location gets a pending file; the removal
// runs at all three, then the last two are renamed.
void finish(const std::vector<fs::path>& folders, const Holding& h) {
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (!h.at[i])
      (void)atomic_write_file(deletion_record_path(folders[i], h.record.record_id, RecordState::Pending), h.bytes,
                              kTagDeletionRecord);
  // The kind of each id is not kept: a folder's id simply has no blobs.
  for (const fs::path& folder : folders)
    for (std::uint64_t id : h.record.ids) delete_object_files(folder, id, true);
  // Comes last, so that an interrupted removal still leaves a pending record to start from.
  for (const fs::path& folder : folders) settle_at(folder, h.record.record_id, h.bytes);
}

}  // namespace

const CoveredIds& settle_deletions(VaultContext& ctx) {
  if (ctx.covered) return *ctx.covered;
  const std::vector<fs::path> folders = all_folders(ctx);
  std::map<std::uint64_t, Holding> records;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    for (FoundRecord& found : read_deletion_records(folders[i], ctx.integrity(), ctx.key_uid(), ctx.vault_id)) {
      auto [it, fresh] = records.try_emplace(found.record.record_id);
      Holding& h = it->second;
      // The first location read supplies ids and bytes; later ones add only their state.
      if (fresh) {
        h.record = std::move(found.record);
        h.bytes = std::move(found.bytes);
        h.at.resize(folders.size());
      }
      // Two names of one record at one location: pending wins, it is the
      // one that still has work to do.
      if (!h.at[i] || found.state == RecordState::Pending) h.at[i] = found.state;
    }
  }
  CoveredIds covered;
  for (const auto& [rid, h] : records) {
    // Settled records count as well, so ids of finished deletions stay covered.
    covered.insert(h.record.ids.begin(), h.record.ids.end());
    bool pending = false;
    // One pending copy is enough; a settled record merely missing somewhere starts nothing.
    for (const auto& state : h.at) pending = pending || state == RecordState::Pending;
    if (pending) finish(folders, h);
  }
  ctx.covered = std::move(covered);
  return *ctx.covered;
}

std::expected<std::uint64_t, std::string> record_deletion(const VaultContext& ctx,
                                                          const std::vector<std::uint64_t>& ids) {
  std::uint64_t record_id = 0;
  for (int i = 0; i < kRecordIdDraws && record_id == 0; ++i) {
    const std::uint64_t drawn = random_u64();
    // Both names must be free: settling over an older record of the same id would replace it, and
    // its ids would no longer be covered.
    if (drawn == 0 || exists_nofollow(deletion_record_path(ctx.primary_folder, drawn, RecordState::Pending)) ||
        exists_nofollow(deletion_record_path(ctx.primary_folder, drawn, RecordState::Settled)))
      continue;
    record_id = drawn;
  }
  if (record_id == 0) return std::unexpected("record deletion: failed to allocate unique record id");
  // Sealed once, so every location receives identical bytes.
  auto sealed = seal_deletion_record(ctx.integrity(), ctx.key_uid(), DeletionRecord{ctx.vault_id, record_id, ids});
  if (!sealed) return std::unexpected("record deletion: " + sealed.error());
  if (auto ok = atomic_write_file(deletion_record_path(ctx.primary_folder, record_id, RecordState::Pending), *sealed,
                                  kTagDeletionRecord);
      !ok)
    return std::unexpected("record deletion: " + ok.error());
  for (const fs::path& mirror : ctx.mirror_folders())
    (void)atomic_write_file(deletion_record_path(mirror, record_id, RecordState::Pending), *sealed, kTagDeletionRecord);
  return record_id;
}

// Unlike settle_at it writes no record: a location without the pending file is left alone.
void mark_deletion_settled(const VaultContext& ctx, std::uint64_t record_id) {
  for (const fs::path& folder : all_folders(ctx)) {
    const fs::path pending = deletion_record_path(folder, record_id, RecordState::Pending);
    if (exists_nofollow(pending))
      (void)::rename(to_long_path(pending).c_str(),
                     to_long_path(deletion_record_path(folder, record_id, RecordState::Settled)).c_str());
  }
}

}  // namespace qs
