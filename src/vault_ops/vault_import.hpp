#pragma once
// One plaintext file stored as a new file entry of a vault: a blob sealed
// streaming (memory stays at a few buffers however large the file) and a
// file node, committed as the first version of the file
// (vault/file_version.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "key_pad/drive_keys.hpp"
#include "platform/work_threads.hpp"
#include "state/app_state.hpp"
#include "vault/objects/file_version.hpp"
#include "vault_ops/vault_context.hpp"

namespace qs {

// The plaintext of a new entry: its path, and whether a link at that path
// may be followed (a file given by the user may be a link; an entry met
// inside a folder may not). Only a regular file is read, and never a FIFO
// or a device that would block.
struct PlainSource {
  const std::filesystem::path& path;
  bool follow_link = true;
};

// A uniform seed offset for a new file of this key: from 128 to the key's
// logical length (128 + key_len) minus 96, so the 64-byte slice lies clear of
// the key header and of the last 32 logical bytes, also when the pad is
// encrypted and the file on disk is longer. "stat key file: {}", then the
// texts of choose_file_seed_offset.
std::expected<std::uint64_t, std::string> choose_seed_offset(KeyFile& key);

// Under the vault's lock, from the parent's read to the last write. The
// parent kRootDirId is the root and is not read; any other id must be a
// folder node of this vault at the primary. Texts in the order of the steps:
// "parent folder not found: {:016x}", "parent folder is not a valid DirNode:
// {:016x}", "parent folder node is not folder {:016x} of vault {:016x}",
// "stat node '{}': {}", "failed to allocate unique file_id", "stat blob '{}':
// {}", "failed to allocate unique object_id", the seed texts, "read
// plaintext '{}': {}" (the source as given), "blob encrypt failed", the
// sealing texts and those of atomic_write_file at the primary. Returns the
// new file node's path at the primary. With `later`, the flushes of the
// nodes' folders are left to it.
std::expected<std::filesystem::path, std::string> store_file_in_vault(VaultContext& ctx, std::uint64_t parent_id,
                                                                      const std::string& name,
                                                                      const PlainSource& source,
                                                                      NodeFolderFlushes* later = nullptr);

// New files of one run, stored a batch at a time: the parents checked and
// the seeds read in order on the calling thread, under the vault's lock; the
// ids and keys drawn and the blobs sealed side by side; then all committed
// with their flushes issued together (commit_file_versions). Of a batch,
// `stored` files from the front are in the vault; `error` is the text of the
// next one, as store_file_in_vault words it, and the files after it were not
// stored. `blocks[i]` holds the sizes of file i's blob blocks as they were
// written, for progress reports made afterwards on the calling thread.
struct NewFile {
  std::filesystem::path path;
  std::string name;
  std::uint64_t parent_id = 0;
  bool follow_link = true;
};
struct StoredFiles {
  std::size_t stored = 0;
  std::optional<std::string> error;
  std::vector<std::vector<std::uint64_t>> blocks;
};

// The batches of a run, one after another as their files are found: a
// batch is sealed on the calling thread (with a processor's worth of threads)
// while the batch before it is put in place on a thread of its own (with
// `threads`), so the walk, the seeds and the sealing of one batch fill the
// waits of the other's commit. The files stored are the ones that calls of
// one batch after another would store: a batch goes in only once the one
// before it is wholly in, and a failure ends the run (the batch sealed behind
// it goes, unnamed). The vault's lock is held from the first batch added
// until drain(): nothing else on this thread may take it meanwhile.
class FileBatches {
 public:
  // Told each batch's StoredFiles on the calling thread, as add() or drain()
  // waits for it.
  using Told = std::function<void(const StoredFiles&)>;
  FileBatches(WorkThreads& threads, NodeFolderFlushes* later, Told told = {});
  ~FileBatches();  // drains
  FileBatches(const FileBatches&) = delete;
  FileBatches& operator=(const FileBatches&) = delete;

  // Seals the files under `ctx` (the context of the run: another one drains
  // it first), waits for the batch before and starts this one's commit. The
  // failure answered is the batch before's, else the lock's ("lock vault
  // '{}': {}"); this batch's own comes from the next add() or drain().
  std::expected<void, std::string> add(VaultContext& ctx, const std::vector<NewFile>& files);
  // Waits until the batch in flight is in and lets the lock go; its failure.
  std::expected<void, std::string> drain();

 private:
  struct Run;
  std::expected<void, std::string> collect();

  WorkThreads& threads_;
  NodeFolderFlushes* later_;
  Told told_;
  std::optional<WorkThreads> sealing_;
  std::unique_ptr<Run> run_;
  std::thread committing_;
  bool in_flight_done_ = false;  // committed on this thread, not yet collected
  StoredFiles committed_;
};

// The vault mode of encrypt_with_reservation: the command's MASTER drive,
// already open, and the parent (kRootDirId for the root). The context's
// texts (the no-location text in its long form), then store_file_in_vault's;
// the entry is named after the input's last component (U+FFFD for what is
// not UTF-8), "file" when it has none.
std::expected<std::filesystem::path, std::string> encrypt_file_into_vault(const AppState& state, DriveKey master,
                                                                          std::uint64_t vault_id,
                                                                          std::uint64_t parent_id,
                                                                          const std::filesystem::path& input);

// The context new entries are written in: MASTER only, n and o made at the
// primary (failures dropped).
inline constexpr ContextRules kNewEntryRules{DriveRule::MasterOnly, StoreFolders::NodesAndBlobs, FolderFailure::Ignore};
// A failure of that context as the writers of new entries answer it: the
// no-location text in its long form, any other as it is.
std::string new_entry_context_failure(std::string text);

// The context of one imported file (kNewEntryRules), its failure as above.
std::expected<VaultContext, std::string> open_import_context(const AppState& state, SecretStore& pad_keys,
                                                             std::uint64_t vault_id);

}  // namespace qs
