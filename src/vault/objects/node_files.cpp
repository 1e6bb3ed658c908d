#include "vault/objects/node_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/cpu_count.hpp"
#include "platform/folder_walk.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

constexpr off_t kNodeFileMax = 64 * 1024;
constexpr std::size_t kMaxNodeReaders = 8;
// Files a reader takes at once, and the least files worth a thread.
constexpr std::size_t kReaderStride = 64;
constexpr std::size_t kFilesPerReader = 256;

bool has_node_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return is_valid_utf8(ext) && iequals_ascii(ext, "node");
}

// The bytes of a regular file of the folder, opened without following a
// link and without blocking on a FIFO.
std::optional<std::vector<std::uint8_t>> read_node_at(int dir_fd, const char* name) {
  auto fd = UniqueFd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kNodeFileMax) return std::nullopt;
  // Node files are replaced whole by a rename, never written in place, so
  // the file opened keeps the size it had.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  auto got = read_full(fd.get(), bytes);
  if (!got) return std::nullopt;
  bytes.resize(*got);
  return bytes;
}

struct NodeFolder {
  UniqueFd fd;
  fs::path path;
};

struct PendingNodeFile {
  std::shared_ptr<NodeFolder> folder;
  std::string name;
};

using NodeFileReader = std::function<void(std::size_t, const fs::path&, std::span<const std::uint8_t>)>;

// Reads the files of one batch on up to kMaxNodeReaders threads.
void read_batch(const std::vector<PendingNodeFile>& files, const NodeFileReader& on_reader) {
  std::atomic<std::size_t> next{0};
  auto run = [&]() noexcept {
    try {
      for (;;) {
        const std::size_t from = next.fetch_add(kReaderStride);
        if (from >= files.size()) return;
        for (std::size_t i = from; i < std::min(files.size(), from + kReaderStride); ++i) {
          const PendingNodeFile& f = files[i];
          auto bytes = read_node_at(f.folder->fd.get(), f.name.c_str());
          if (bytes) on_reader(i, f.folder->path / f.name, *bytes);
        }
      }
    } catch (...) {
      // Out of memory: the files this reader had left count as unreadable.
    }
  };
  const std::size_t readers = std::min<std::size_t>(
      {usable_cpu_count(), kMaxNodeReaders, std::max<std::size_t>(1, files.size() / kFilesPerReader)});
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < readers; ++t) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // the threads that did start, and this one, read everything
    }
  }
  run();
  for (auto& t : threads) t.join();
}

// Calls `visit` for each filled slot of a batch of `count`, in slot order,
// and empties the slot.
template <class Slot, class Visit>
void visit_slots(std::vector<std::optional<Slot>>& slots, std::size_t count, const Visit& visit) {
  for (std::size_t i = 0; i < count; ++i)
    if (slots[i]) {
      visit(slots[i]->first, slots[i]->second);
      slots[i].reset();
    }
}

}  // namespace

void read_node_files_in_batches(const fs::path& vault_folder, const NodeFileReader& on_reader,
                                const std::function<void(std::size_t)>& after_batch, NodeBatchLimits limits) {
  // n and each of its subfolders, nothing deeper; the subfolders' files are
  // read a batch at a time through descriptors of their own.
  struct Walk : WalkVisitor {
    const NodeFileReader& on_reader;
    const std::function<void(std::size_t)>& after_batch;
    NodeBatchLimits limits;
    std::vector<PendingNodeFile> files;
    std::size_t folders = 0;
    std::shared_ptr<NodeFolder> folder;

    Walk(const NodeFileReader& r, const std::function<void(std::size_t)>& a, NodeBatchLimits l)
        : on_reader(r), after_batch(a), limits(l) {}

    // Reads what is pending.
    void flush() {
      if (!files.empty()) {
        read_batch(files, on_reader);
        after_batch(files.size());
      }
      files.clear();
      folders = 0;
    }

    WalkStep entered(const WalkFolder& f) override {
      if (f.depth == 0) return WalkStep::Next;
      folder = std::make_shared<NodeFolder>();
      folder->fd = UniqueFd(::fcntl(f.fd, F_DUPFD_CLOEXEC, 0));
      folder->path = f.path;
      ++folders;
      return WalkStep::Next;
    }

    WalkStep entry(const WalkEntry& e) override {
      if (e.in.depth == 0) return e.entry.kind == FolderEntryKind::Folder ? WalkStep::Enter : WalkStep::Next;
      if (!folder->fd || e.entry.kind != FolderEntryKind::File || !has_node_extension(e.entry.name))
        return WalkStep::Next;
      if (files.size() == limits.files) {
        flush();
        folders = 1;
      }
      files.push_back(PendingNodeFile{folder, e.entry.name});
      return WalkStep::Next;
    }

    WalkStep left(const WalkFolder& f) override {
      if (f.depth == 0 || folders >= limits.folders) flush();
      return WalkStep::Next;
    }
  } walk(on_reader, after_batch, limits);
  (void)walk_folder(to_long_path(node_folder(vault_folder)), walk);
}

void for_each_node_file(const fs::path& vault_folder, const NodeFileVisit& visit) {
  std::vector<std::optional<std::pair<fs::path, std::vector<std::uint8_t>>>> slots(kNodeFileBatch);
  read_node_files_in_batches(
      vault_folder,
      [&](std::size_t i, const fs::path& path, std::span<const std::uint8_t> bytes) {
        slots[i].emplace(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      },
      [&](std::size_t count) { visit_slots(slots, count, visit); });
}

void for_each_stored_node(const fs::path& vault_folder, const IntegrityKeys& keys, const KeyUid& key_uid,
                          const std::function<void(const fs::path&, StoredNode&)>& visit) {
  std::vector<std::optional<std::pair<fs::path, StoredNode>>> slots(kNodeFileBatch);
  read_node_files_in_batches(
      vault_folder,
      [&](std::size_t i, const fs::path& path, std::span<const std::uint8_t> bytes) {
        if (auto node = open_stored_node(keys, key_uid, bytes)) slots[i].emplace(path, std::move(*node));
      },
      [&](std::size_t count) { visit_slots(slots, count, visit); });
}

}  // namespace qs
