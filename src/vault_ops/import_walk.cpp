#include "vault_ops/import_walk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/parse_int.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "crypto/xchacha20poly1305.hpp"
#include "formats/output_name.hpp"
#include "key_pad/dongle_pick.hpp"
#include "platform/folder_walk.hpp"
#include "platform/work_threads.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault_ops/object_id_text.hpp"
#include "vault_ops/vault_context.hpp"
#include "vault_ops/vault_folders.hpp"
#include "vault_ops/vault_import.hpp"

namespace qs {

namespace {

namespace fs = std::filesystem;

// The batches of small files: a file up to kBatchFileMax waits for the
// others, and a batch goes in at batch_files() files or kBatchBytes bytes.
constexpr std::uint64_t kBatchFileMax = 4u << 20;
constexpr std::uint64_t kBatchBytes = 32u << 20;
// A sealed file holds a temporary file open at every location until its
// commit, and a batch is sealed while the one before it still holds its
// own: at most kBatchCopies copies a batch (128 files on two locations), so
// that both stay inside the 1024 descriptors a process has by default.
constexpr std::size_t kBatchCopies = 256;
std::size_t batch_files(const VaultContext& ctx) {
  return std::max<std::size_t>(1, kBatchCopies / (1 + ctx.mirrors.size()));
}
// What sealing adds to a plaintext: the blob's head and its tag.
constexpr std::uint64_t kSealedOverhead = kBlobHeadLen + kXChaChaTagBytes;

FolderIdentity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The name a path given at the top is imported under: its last component
// with "." components not counting; none for a root, "" or a path ending in
// "..".
std::optional<std::string> import_name(const fs::path& path) {
  std::string_view text = path.native();
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    if (text == ".") return std::nullopt;
    if (!text.ends_with("/.")) break;
    text.remove_suffix(1);
  }
  const std::string_view name = last_component(text);
  if (name.empty() || name == "..") return std::nullopt;
  return std::string(name);
}

// The size of a regular file (a link followed only where allowed).
std::optional<std::uint64_t> regular_size(const fs::path& path, bool follow_link) {
  struct stat st {};
  const int r = follow_link ? ::stat(to_long_path(path).c_str(), &st) : ::lstat(to_long_path(path).c_str(), &st);
  if (r != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The one vault context of an import, shared by the walk that counts, the
// guard of the vault's storage, the folders' nodes and the files: opened by
// the first step that needs it, under that step's rules, and kept while the
// first MASTER drive stays the one it was opened on (a drive removed or
// replaced opens it again). Each later step has the primary's folders made
// as its own rules say. A failed open is reported by the step that asked,
// and the next step tries again. Nothing else the context holds changes
// while the import holds the command thread.
class ImportContext {
 public:
  ImportContext(const AppState& state, SecretStore& pad_keys, std::uint64_t vault_id)
      : state_(state), pad_keys_(pad_keys), vault_id_(vault_id) {}

  std::expected<VaultContext*, std::string> use(const ContextRules& rules) {
    if (ctx_) {
      const auto master = first_master_dongle(state_.dongles);
      if (!master || *master != ctx_->drive.drive) {
        // What the old context still owes is done under it first.
        if (give_up_)
          if (auto ok = give_up_(*ctx_); !ok) return fail(std::move(ok.error()));
        ctx_.reset();
      }
    }
    if (!ctx_) {
      auto opened = open_vault_context(state_, pad_keys_, vault_id_, rules);
      if (!opened) return fail(std::move(opened.error()));
      ctx_.emplace(std::move(*opened));
      ctx_->on_blob_bytes = on_blob_bytes_;
    } else if (rules.folder_failure == FolderFailure::Fail || !prepared_ || !same_rules(*prepared_, rules)) {
      if (auto made = make_primary_folders(*ctx_, rules); !made) return fail(std::move(made.error()));
    }
    ctx_->folders = rules.folders;
    prepared_ = rules;
    return &*ctx_;
  }

  // The context as it was last opened, whether or not its drive stays.
  VaultContext* opened() { return ctx_ ? &*ctx_ : nullptr; }

  // Called with the context before it is given up for another drive's.
  void before_giving_up(std::function<std::expected<void, std::string>(VaultContext&)> then) {
    give_up_ = std::move(then);
  }

  // Told the size of each block a new blob's stream writes.
  void report_blob_bytes(std::function<void(std::uint64_t)> to) {
    on_blob_bytes_ = std::move(to);
    if (ctx_) ctx_->on_blob_bytes = on_blob_bytes_;
  }

 private:
  static bool same_rules(const ContextRules& a, const ContextRules& b) {
    return a.drive == b.drive && a.folders == b.folders && a.folder_failure == b.folder_failure;
  }

  const AppState& state_;
  SecretStore& pad_keys_;
  std::uint64_t vault_id_;
  std::optional<VaultContext> ctx_;
  std::optional<ContextRules> prepared_;
  std::function<void(std::uint64_t)> on_blob_bytes_;
  std::function<std::expected<void, std::string>(VaultContext&)> give_up_;
};

// The guard's look at the vault: nothing is made at the primary.
constexpr ContextRules kStorageRules{DriveRule::MasterOnly, StoreFolders::None, FolderFailure::Ignore};

// The vault's own folders at its active and online locations, as they were
// when first asked for: their identities where they exist, and their paths
// with every link resolved, so that a folder made later is known too.
class StorageGuard {
 public:
  explicit StorageGuard(ImportContext& context) : context_(context) {}

  // Whether the folder is one of them.
  bool is_storage(const fs::path& folder, const FolderIdentity& id) {
    load();
    if (identities_.contains(id)) return true;
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(folder, ec);
    return !ec && paths_.contains(real);
  }

  // Whether the folder lies in one of them (or is one).
  bool holds(const fs::path& folder) {
    load();
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (ec) return false;
    for (;;) {
      struct stat st {};
      if (paths_.contains(real) || (::stat(real.c_str(), &st) == 0 && identities_.contains(identity_of(st))))
        return true;
      if (!real.has_relative_path()) return false;
      real = real.parent_path();
    }
  }

 private:
  // Until the context opens (its failure is the next step's to report).
  void load() {
    if (loaded_) return;
    auto ctx = context_.use(kStorageRules);
    if (!ctx) return;
    loaded_ = true;
    std::vector<fs::path> folders = (*ctx)->mirror_folders();
    folders.push_back((*ctx)->primary_folder);
    for (const fs::path& f : folders) {
      std::error_code ec;
      if (fs::path real = fs::weakly_canonical(f, ec); !ec) paths_.insert(real);
      struct stat st {};
      if (::stat(to_long_path(f).c_str(), &st) == 0) identities_.insert(identity_of(st));
    }
  }

  ImportContext& context_;
  bool loaded_ = false;
  std::set<FolderIdentity> identities_;
  std::set<fs::path> paths_;
};

// Loose encrypted files keep their own format and stay out; a walked
// folder keeps every folder, whatever its name.
bool imported_entry(const FolderEntry& e) {
  return e.kind == FolderEntryKind::Folder || !is_loose_encrypted_name(e.name);
}

class Importer : private WalkVisitor {
 public:
  // With `count`, the walk only adds up the files an import would store and
  // their sizes, and writes nothing; with `meter`, an import reports each
  // file and each block of its blob.
  explicit Importer(ImportContext& context, TransferProgress* count = nullptr, TransferMeter* meter = nullptr)
      : context_(context), guard_(context), count_(count), meter_(meter) {
    if (meter_) context_.report_blob_bytes([meter = meter_](std::uint64_t n) { meter->bytes(n); });
    // The files waiting for their batch go in under the context they were
    // checked with.
    if (!count_) context_.before_giving_up([this](VaultContext& old) { return store_pending(old); });
  }
  ~Importer() {
    if (!count_) context_.before_giving_up({});
  }
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // One path given by the caller, and for a folder everything below it.
  std::expected<void, std::string> import_paths_into_vault(const fs::path& path,
                                                           const std::optional<std::string>& parent) {
    struct stat st {};
    if (::stat(to_long_path(path).c_str(), &st) != 0)
      return fail(fmt::format("metadata '{}': {}", path_display(path), errno_text(errno)));
    if (S_ISDIR(st.st_mode)) {
      const auto name = import_name(path);
      if (!name) return fail(fmt::format("directory '{}' has no name component", path_display(path)));
      if (guard_.holds(path)) return {};
      return import_folder(path, *name, parent);
    }
    const auto name = import_name(path);
    if (name && is_loose_encrypted_name(*name)) return {};
    if (!S_ISREG(st.st_mode)) return {};  // a FIFO, a socket or a device is nothing to import
    return import_file(path, name, parent, true);
  }

 private:
  std::expected<void, std::string> import_file(const fs::path& path, const std::optional<std::string>& name,
                                               const std::optional<std::string>& parent, bool follow_link) {
    if (name && is_loose_encrypted_name(*name)) return {};
    if (count_) {
      if (const auto size = regular_size(path, follow_link)) {
        count_->files_total += 1;
        count_->bytes_total += *size;
      }
      return {};
    }
    if (!name || !is_valid_utf8(*name)) return fail(fmt::format("file '{}' has no utf-8 name", path_display(path)));
    auto ctx = file_context();
    if (!ctx) return fail(std::move(ctx.error()));
    auto parent_id = parse_parent_hex_every_0x_dropped(parent);
    if (!parent_id) return fail(std::move(parent_id.error()));
    // A small file waits for the batch; a large one streams alone, on this
    // thread, with its progress as it goes.
    const auto size = regular_size(path, follow_link);
    if (size && *size <= kBatchFileMax) {
      pending_.push_back({path, *name, *parent_id, follow_link});
      pending_bytes_ += *size;
      if (pending_.size() >= batch_files(**ctx) || pending_bytes_ >= kBatchBytes) return add_pending(**ctx);
      return {};
    }
    if (auto ok = store_pending(**ctx); !ok) return ok;
    auto stored = store_file_in_vault(**ctx, *parent_id, *name, PlainSource{path, follow_link}, &node_flushes_);
    if (!stored) return fail(std::move(stored.error()));
    if (meter_) meter_->file_done(regular_size(path, follow_link).value_or(0));
    return {};
  }

  // The files waiting for their batch, handed to the batches in `ctx`, the
  // context they were checked with; the batch before them goes in meanwhile.
  std::expected<void, std::string> add_pending(VaultContext& ctx) {
    if (pending_.empty()) return {};
    if (!threads_) threads_.emplace(io_work_threads());
    if (!batches_) batches_.emplace(*threads_, &node_flushes_, [this](const StoredFiles& s) { told_stored(s); });
    auto added = batches_->add(ctx, pending_);
    pending_.clear();
    pending_bytes_ = 0;
    return added;
  }

  // The files waiting, and every batch before them, in the vault (and the
  // vault's lock let go): before anything else is written, and at the end.
  std::expected<void, std::string> store_pending(VaultContext& ctx) {
    auto added = add_pending(ctx);
    auto drained = batches_ ? batches_->drain() : std::expected<void, std::string>{};
    if (!added) return added;
    return drained;
  }

  // The progress of each stored file, told as the single writer tells it,
  // block by block.
  void told_stored(const StoredFiles& stored) {
    if (!meter_) return;
    for (std::size_t i = 0; i < stored.stored; ++i) {
      std::uint64_t sealed = 0;
      for (const std::uint64_t n : stored.blocks[i]) {
        meter_->bytes(n);
        sealed += n;
      }
      meter_->file_done(sealed >= kSealedOverhead ? sealed - kSealedOverhead : 0);
    }
  }

  std::expected<void, std::string> store_pending() {
    VaultContext* ctx = context_.opened();
    if (ctx) return store_pending(*ctx);
    return batches_ ? batches_->drain() : std::expected<void, std::string>{};
  }

  // The context of the files (its failure ends the import).
  std::expected<VaultContext*, std::string> file_context() {
    auto ctx = context_.use(kNewEntryRules);
    if (!ctx) return fail(new_entry_context_failure(std::move(ctx.error())));
    return ctx;
  }

  // The folder node of a folder about to be walked (none when counting).
  std::expected<std::string, std::string> folder_node(const std::string& name,
                                                      const std::optional<std::string>& parent) {
    if (count_) return std::string();
    auto folder = new_folder_request(std::nullopt, parent, utf8_lossy(name));
    if (!folder) return fail(std::move(folder.error()));
    auto ctx = context_.use(kNewFolderRules);
    if (!ctx) return fail(std::move(ctx.error()));
    // The batch in flight first: the folder's node takes the vault's lock.
    if (batches_)
      if (auto in = batches_->drain(); !in) return fail(std::move(in.error()));
    return create_vault_folder(**ctx, *folder);
  }

  // The folder's node, then, depth first in listing order, every entry
  // below it: files as they are met, folders each with its node before its
  // entries. Links, devices, FIFOs and sockets stay out; so does a folder met
  // before and the vault's own storage.
  std::expected<void, std::string> import_folder(const fs::path& top, const std::string& name,
                                                 const std::optional<std::string>& parent) {
    auto id = folder_node(name, parent);
    if (!id) return fail(std::move(id.error()));
    node_ids_.assign(1, std::move(*id));
    failure_.reset();
    auto walked = walk_folder(top, *this, {.follow_top = true, .keep = imported_entry});
    if (!walked) return fail(fmt::format("read_dir '{}': {}", path_display(top), errno_text(walked.error())));
    if (failure_) return fail(std::move(*failure_));
    return {};
  }

  WalkStep entry(const WalkEntry& e) override {
    const fs::path path = e.path();
    const std::string& parent = node_ids_[e.in.depth];
    if (e.entry.kind == FolderEntryKind::File) {
      if (auto ok = import_file(path, e.entry.name, parent, false); !ok) return stop(std::move(ok.error()));
      return WalkStep::Next;
    }
    if (e.entry.kind != FolderEntryKind::Folder) return WalkStep::Next;
    if (!e.id) return stop(fmt::format("metadata '{}': {}", path_display(path), errno_text(e.id.error())));
    if (guard_.is_storage(path, *e.id)) return WalkStep::Next;
    auto id = folder_node(e.entry.name, parent);
    if (!id) return stop(std::move(id.error()));
    node_ids_.resize(e.in.depth + 1);
    node_ids_.push_back(std::move(*id));
    return WalkStep::Enter;
  }

  WalkStep unreadable(const WalkFolder& in, const FolderEntry& e, int err) override {
    return stop(fmt::format("read_dir '{}': {}", path_display(in.path / e.name), errno_text(err)));
  }

  WalkStep stop(std::string text) {
    failure_ = std::move(text);
    return WalkStep::Stop;
  }

  ImportContext& context_;
  StorageGuard guard_;
  TransferProgress* count_;
  TransferMeter* meter_;
  std::optional<WorkThreads> threads_;
  std::vector<NewFile> pending_;
  std::uint64_t pending_bytes_ = 0;
  NodeFolderFlushes node_flushes_;
  std::optional<FileBatches> batches_;  // after what its commits use, so that it drains first
  std::vector<std::string> node_ids_;   // the folder node of each folder on the walk's branch, by depth
  std::optional<std::string> failure_;

 public:
  // One path given by the caller: an error of its own comes after the files
  // that wait for their batch, which go in first (their own failure, being
  // earlier, is the one answered).
  std::expected<void, std::string> import_path(const fs::path& path, const std::optional<std::string>& parent) {
    auto ok = import_paths_into_vault(path, parent);
    if (!ok)
      if (auto stored = store_pending(); !stored) return stored;
    return ok;
  }

  // The files still waiting, then the flushes the files' nodes put off, due
  // before the import answers; the first failure is answered.
  std::expected<void, std::string> finish() {
    auto stored = store_pending();
    auto flushed = node_flushes_.flush();
    if (!stored) return stored;
    return flushed;
  }
};

}  // namespace

std::expected<void, std::string> import_into_vault(const AppState& state, SecretStore& pad_keys, std::uint64_t vault_id,
                                                   const std::optional<std::string>& parent_object_id_hex,
                                                   const std::vector<std::string>& paths,
                                                   const TransferReport& report) {
  std::optional<std::string> parent;
  if (parent_object_id_hex)
    if (const std::string_view trimmed = trim_ws(*parent_object_id_hex); !trimmed.empty())
      parent = std::string(trimmed);
  if (paths.empty()) return {};
  std::vector<fs::path> given;
  for (const std::string& text : paths)
    if (const std::string_view trimmed = trim_ws(text); !trimmed.empty()) given.emplace_back(std::string(trimmed));
  // The totals first, from a walk that writes nothing (what it can't read,
  // the import itself will report).
  ImportContext context(state, pad_keys, vault_id);
  std::optional<TransferMeter> meter;
  if (report) {
    TransferProgress totals;
    Importer counter(context, &totals);
    for (const fs::path& path : given) (void)counter.import_paths_into_vault(path, parent);
    meter.emplace(report, totals.files_total, totals.bytes_total);
    meter->start();
  }
  Importer importer(context, nullptr, meter ? &*meter : nullptr);
  for (const fs::path& path : given) {
    if (auto ok = importer.import_path(path, parent); !ok) {
      (void)importer.finish();  // what was written before the error stays, flushed
      return ok;
    }
  }
  return importer.finish();
}

}  // namespace qs
