#include "vault_ops/vault_import.hpp"

#include <fcntl.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/secret_bytes.hpp"
#include "base/text.hpp"
#include "files/whole_file.hpp"
#include "key_pad/key_header.hpp"
#include "platform/cpu_count.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault/objects/vault_lock.hpp"
#include "vault_ops/vault_deletions.hpp"

namespace qs {

namespace {

namespace fs = std::filesystem;

// The parent folder node at the primary: a folder node of this vault under
// its own id. The seal binds the ids of the node's own header, so a node file
// copied to another id's path or another vault's folder still opens: it must
// be the folder asked for.
std::expected<void, std::string> check_parent(const VaultContext& ctx, std::uint64_t parent_id) {
  auto bytes = read_whole_file(node_path(ctx.primary_folder, parent_id));
  if (!bytes) return fail(fmt::format(kParentFolderNotFound, parent_id));
  auto node = decrypt_dir_node(ctx.integrity(), ctx.key_uid(), *bytes);
  if (!node) return fail(fmt::format(kParentFolderNotDirNode, parent_id));
  if (node->vault_id != ctx.vault_id || node->dir_id != parent_id)
    return fail(fmt::format("parent folder node is not folder {:016x} of vault {:016x}", parent_id, ctx.vault_id));
  return {};
}

std::string read_plaintext_failed(const fs::path& source, std::string_view cause) {
  return fmt::format("read plaintext '{}': {}", path_display(source), cause);
}

std::expected<VaultContext, std::string> with_long_no_location(std::expected<VaultContext, std::string> ctx) {
  if (!ctx) return fail(new_entry_context_failure(std::move(ctx.error())));
  return ctx;
}

}  // namespace

std::string new_entry_context_failure(std::string text) {
  if (text == kNoUsableLocation) return std::string(kNoLocationOnline);
  return text;
}

std::expected<std::uint64_t, std::string> choose_seed_offset(KeyFile& key) {
  auto summary = key.summary();
  if (!summary) return fail("stat key file: " + summary.error().text);
  std::uint64_t logical = 0;
  if (__builtin_add_overflow(std::uint64_t{kKeyHeaderLen}, summary->key_len, &logical))
    return fail("stat key file: key length overflows");
  return choose_file_seed_offset(logical);
}

// The node ids the batches of a run have drawn, claimed from any of their
// threads: two files of one run never share an id, however unlikely the draw
// (a batch draws its ids before the one before it has its nodes in place).
class ClaimedIds {
 public:
  bool claim(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::uint64_t> ids_;
};

namespace {

// A new file's seed: its offset in the pad and the 64 bytes there. The pad's
// reader keeps a position, so seeds are read one at a time.
struct FileSeed {
  std::uint64_t seed_at = 0;
  SecretBytes seed;
};
std::expected<FileSeed, std::string> new_file_seed(VaultContext& ctx) {
  KeyFile& key = ctx.drive.file;
  auto seed_at = choose_seed_offset(key);
  if (!seed_at) return fail(std::move(seed_at.error()));
  auto seed = read_file_seed_slice(key, *seed_at);
  if (!seed) return fail(std::move(seed.error()));
  return FileSeed{*seed_at, std::move(*seed)};
}

// A new file's names and key: a node id no deletion record covers (nor one
// of the batch's, with `batch`), a blob id, the seed's offset in the pad and
// the payload key it gives (the seed is used up).
struct NewFileKeys {
  std::uint64_t file_id = 0;
  std::uint64_t blob_id = 0;
  std::uint64_t seed_at = 0;
  SecretBytes payload_key;
};
std::expected<NewFileKeys, std::string> new_file_keys(const VaultContext& ctx, const CoveredIds& covered, FileSeed seed,
                                                      ClaimedIds* batch = nullptr) {
  auto file_id = alloc_node_id(ctx.primary_folder, "file_id", covered);
  for (int again = 0; batch && file_id && !batch->claim(*file_id); ++again) {
    if (again == 64) return fail(std::string("failed to allocate unique file_id"));
    file_id = alloc_node_id(ctx.primary_folder, "file_id", covered);
  }
  if (!file_id) return fail(std::move(file_id.error()));
  auto blob_id = alloc_blob_object_id(ctx.primary_folder, *file_id, "failed to allocate unique object_id");
  if (!blob_id) return fail(std::move(blob_id.error()));
  auto payload_key = derive_file_payload_key(seed.seed.span(), ctx.key_uid(), ctx.vault_id, *file_id);
  seed.seed.clear();
  if (!payload_key) return fail(std::move(payload_key.error()));
  return NewFileKeys{*file_id, *blob_id, seed.seed_at, std::move(*payload_key)};
}

}  // namespace

std::expected<fs::path, std::string> store_file_in_vault(VaultContext& ctx, std::uint64_t parent_id,
                                                         const std::string& name, const PlainSource& source,
                                                         NodeFolderFlushes* later) {
  auto lock = VaultLock::take(ctx.vault_id, ctx.primary_folder);
  if (!lock) return fail(std::move(lock.error()));
  const CoveredIds& covered = settle_deletions(ctx);
  if (parent_id != kRootDirId)
    if (auto ok = check_parent(ctx, parent_id); !ok) return fail(std::move(ok.error()));

  auto seed = new_file_seed(ctx);
  if (!seed) return fail(std::move(seed.error()));
  auto keys = new_file_keys(ctx, covered, std::move(*seed));
  if (!keys) return fail(std::move(keys.error()));

  // Only a regular file is read: the open never waits on a FIFO or a device.
  auto plain = open_regular_fd(source.path, O_RDONLY | (source.follow_link ? 0 : O_NOFOLLOW));
  if (!plain) return fail(read_plaintext_failed(source.path, plain.error().text));
  auto size = fd_size(plain->get());
  if (!size) return fail(read_plaintext_failed(source.path, size.error().text));
  const std::uint64_t now = unix_now();

  const FileNode node{.vault_id = ctx.vault_id,
                      .file_id = keys->file_id,
                      .parent_object_id = parent_id,
                      .name = name,
                      .file_seed_start_abs = keys->seed_at,
                      .blob_id = keys->blob_id,
                      .content_kind = kContentKindBlob,
                      .data_len = *size,
                      .last_encrypted_unix = now};
  auto committed = commit_file_version(ctx.copies(), ctx.integrity(), ctx.key_uid(), node, keys->payload_key.span(),
                                       plain->get(), later, ctx.on_blob_bytes);
  if (!committed) {
    if (committed.error().step == BlobStreamError::Step::Input)
      return fail(read_plaintext_failed(source.path, committed.error().text));
    return fail(std::move(committed.error().text));
  }
  return node_path(ctx.primary_folder, keys->file_id);
}

namespace {

// A batch sealed and waiting for its commit: the files that sealed, from the
// front, and the failure of the next one, if any.
struct SealedFiles {
  std::vector<std::optional<StagedFileVersion>> staged;
  std::optional<std::string> error;
  std::vector<std::vector<std::uint64_t>> blocks;
};

// Under the vault's lock: each file's parent checked and its seed read in
// order on this thread, then, side by side on the threads, its ids drawn, its
// key derived and its plaintext sealed into its temporaries (nothing of it is
// in the vault yet).
SealedFiles seal_new_files(VaultContext& ctx, const CoveredIds& covered, const std::vector<NewFile>& files,
                           WorkThreads& threads, ClaimedIds& batch_ids) {
  SealedFiles out;
  out.blocks.resize(files.size());
  std::vector<FileSeed> seeds;
  std::optional<std::string> plan_error;
  std::set<std::uint64_t> good_parents;
  for (const NewFile& f : files) {
    if (f.parent_id != kRootDirId && !good_parents.contains(f.parent_id)) {
      if (auto ok = check_parent(ctx, f.parent_id); !ok) {
        plan_error = std::move(ok.error());
        break;
      }
      good_parents.insert(f.parent_id);
    }
    auto seed = new_file_seed(ctx);
    if (!seed) {
      plan_error = std::move(seed.error());
      break;
    }
    seeds.push_back(std::move(*seed));
  }

  const VaultCopies copies = ctx.copies();
  out.staged.resize(seeds.size());
  std::vector<std::optional<std::string>> stage_error(seeds.size());
  threads.run(seeds.size(), [&](std::size_t i) {
    const NewFile& f = files[i];
    auto keys = new_file_keys(ctx, covered, std::move(seeds[i]), &batch_ids);
    if (!keys) {
      stage_error[i] = std::move(keys.error());
      return;
    }
    auto plain = open_regular_fd(f.path, O_RDONLY | (f.follow_link ? 0 : O_NOFOLLOW));
    if (!plain) {
      stage_error[i] = read_plaintext_failed(f.path, plain.error().text);
      return;
    }
    auto size = fd_size(plain->get());
    if (!size) {
      stage_error[i] = read_plaintext_failed(f.path, size.error().text);
      return;
    }
    const FileNode node{.vault_id = ctx.vault_id,
                        .file_id = keys->file_id,
                        .parent_object_id = f.parent_id,
                        .name = f.name,
                        .file_seed_start_abs = keys->seed_at,
                        .blob_id = keys->blob_id,
                        .content_kind = kContentKindBlob,
                        .data_len = *size,
                        .last_encrypted_unix = unix_now()};
    auto& blocks = out.blocks[i];
    auto s = stage_file_version(copies, ctx.integrity(), ctx.key_uid(), node, keys->payload_key.span(), plain->get(),
                                [&blocks](std::uint64_t n) { blocks.push_back(n); });
    keys->payload_key.clear();
    if (!s) {
      stage_error[i] = s.error().step == BlobStreamError::Step::Input ? read_plaintext_failed(f.path, s.error().text)
                                                                      : std::move(s.error().text);
      return;
    }
    out.staged[i].emplace(std::move(*s));
  });
  out.error = std::move(plan_error);
  for (std::size_t i = 0; i < out.staged.size(); ++i)
    if (stage_error[i]) {
      out.error = std::move(stage_error[i]);
      out.staged.resize(i);
      break;
    }
  return out;
}

// The sealed files put in place (commit_file_versions), up to the first
// failure: the commit's own, else the sealing's.
StoredFiles commit_sealed(const VaultCopies& copies, SealedFiles sealed, WorkThreads& threads,
                          NodeFolderFlushes* later) {
  auto committed = commit_file_versions(copies, sealed.staged, threads, later);
  StoredFiles out;
  out.stored = committed.committed;
  out.error = committed.error ? std::optional(std::move(committed.error->text)) : std::move(sealed.error);
  out.blocks = std::move(sealed.blocks);
  return out;
}

}  // namespace

struct FileBatches::Run {
  VaultLock lock;
  const VaultContext* ctx;
  const CoveredIds& covered;
  ClaimedIds ids;
};

FileBatches::FileBatches(WorkThreads& threads, NodeFolderFlushes* later, Told told)
    : threads_(threads), later_(later), told_(std::move(told)) {}

FileBatches::~FileBatches() { (void)drain(); }

std::expected<void, std::string> FileBatches::add(VaultContext& ctx, const std::vector<NewFile>& files) {
  if (files.empty()) return {};
  if (run_ && run_->ctx != &ctx)
    if (auto ok = drain(); !ok) return ok;
  if (!run_) {
    auto lock = VaultLock::take(ctx.vault_id, ctx.primary_folder);
    if (!lock) return fail(std::move(lock.error()));
    const CoveredIds& covered = settle_deletions(ctx);
    run_ = std::make_unique<Run>(std::move(*lock), &ctx, covered);
  }
  if (!sealing_) sealing_.emplace(std::max(usable_cpu_count(), 4u));
  SealedFiles sealed = seal_new_files(ctx, run_->covered, files, *sealing_, run_->ids);
  // The batch before goes in first; a failure of its ends the run here, and
  // this batch's temporaries go unnamed.
  if (auto before = collect(); !before) {
    run_.reset();
    return before;
  }
  auto commit = [this, copies = ctx.copies(), sealed = std::move(sealed)]() mutable {
    committed_ = commit_sealed(copies, std::move(sealed), threads_, later_);
  };
  try {
    committing_ = std::thread(std::move(commit));
  } catch (const std::system_error&) {
    commit();  // no thread to be had: this one commits, and the batch is done when it returns
    in_flight_done_ = true;
  }
  return {};
}

std::expected<void, std::string> FileBatches::collect() {
  if (committing_.joinable())
    committing_.join();
  else if (!std::exchange(in_flight_done_, false))
    return {};
  StoredFiles stored = std::move(committed_);
  committed_ = {};
  if (told_) told_(stored);
  if (stored.error) return fail(std::move(*stored.error));
  return {};
}

std::expected<void, std::string> FileBatches::drain() {
  auto ok = collect();
  run_.reset();
  return ok;
}

std::expected<VaultContext, std::string> open_import_context(const AppState& state, SecretStore& pad_keys,
                                                             std::uint64_t vault_id) {
  return with_long_no_location(open_vault_context(state, pad_keys, vault_id, kNewEntryRules));
}

std::expected<fs::path, std::string> encrypt_file_into_vault(const AppState& state, DriveKey master,
                                                             std::uint64_t vault_id, std::uint64_t parent_id,
                                                             const fs::path& input) {
  auto ctx = with_long_no_location(open_vault_context_on(state, std::move(master), vault_id, kNewEntryRules));
  if (!ctx) return fail(std::move(ctx.error()));
  const fs::path name = input.filename();
  const std::string entry_name = name.empty() ? std::string("file") : utf8_lossy(name.native());
  return store_file_in_vault(*ctx, parent_id, entry_name, PlainSource{input, true});
}

}  // namespace qs
