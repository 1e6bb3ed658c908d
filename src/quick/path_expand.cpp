#include "quick/path_expand.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "formats/output_name.hpp"
#include "platform/folder_walk.hpp"
#include "quick/path_text.hpp"

namespace qs {

namespace {

// Below this many files the sizes are read on the calling thread alone.
constexpr std::size_t kParallelFrom = 4096;
constexpr unsigned kMaxHelpers = 3;

bool keeps(EncryptedFiles filter, std::string_view name) {
  return is_loose_encrypted_name(name) == (filter == EncryptedFiles::Only);
}

// The path text of an entry: the bytes as they are when they are UTF-8.
std::string entry_text(std::string&& bytes) { return is_valid_utf8(bytes) ? std::move(bytes) : utf8_lossy(bytes); }

bool by_path(const FileEntry& a, const FileEntry& b) { return a.path < b.path; }
bool same_path(const FileEntry& a, const FileEntry& b) { return a.path == b.path; }

// Ascending by the bytes of the path text; of equal paths the first stays.
void sort_and_drop_repeats(std::vector<FileEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), by_path);
  entries.erase(std::unique(entries.begin(), entries.end(), same_path), entries.end());
}

IoResult<UniqueFd> open_folder(const std::string& path, bool follow) {
  return open_fd(to_long_path(path), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW));
}

// Lists every folder first (names and types come with the listing, so this
// is cheap), then reads the size of each kept file, which costs one
// metadata read each; on a large tree a few threads share that second part.
// Only the given folder itself may be reached through a link.
class FolderWalk : public WalkVisitor {
 public:
  explicit FolderWalk(EncryptedFiles filter) : filter_(filter) {}

  std::vector<FileEntry> run(std::string root) {
    (void)walk_folder(root, *this, {.follow_top = true});
    read_sizes();
    for (auto& f : folders_) {
      std::string prefix = std::move(f.path);
      if (!prefix.ends_with('/')) prefix += '/';
      for (std::size_t i = 0; i < f.sizes.size(); ++i)
        if (f.sizes[i]) found_.push_back({entry_text(prefix + f.names[i]), *f.sizes[i]});
    }
    sort_and_drop_repeats(found_);
    return std::move(found_);
  }

  WalkStep entered(const WalkFolder& f) override {
    at_depth_.resize(f.depth);
    at_depth_.push_back(folders_.size());
    folders_.push_back(Listed{folder_text(f), f.depth == 0, f.id, {}, {}});
    return WalkStep::Next;
  }

  // Subfolders are walked, files the filter keeps go into their folder's
  // record; links, FIFOs, sockets and devices are left out, unopened.
  WalkStep entry(const WalkEntry& e) override {
    if (e.entry.kind == FolderEntryKind::Folder) return WalkStep::Enter;
    if (e.entry.kind == FolderEntryKind::File && keeps(filter_, e.entry.name))
      folders_[at_depth_[e.in.depth]].names.push_back(e.entry.name);
    return WalkStep::Next;
  }

 private:
  // One listed folder and the regular files in it whose size is still to read.
  struct Listed {
    std::string path;
    bool follow = false;
    FolderIdentity id;
    std::vector<std::string> names;
    std::vector<std::optional<std::uint64_t>> sizes;
  };

  // The path text of a folder: the given folder as given, then its path
  // with one "/" before each name.
  std::string folder_text(const WalkFolder& f) const {
    if (!f.parent) return f.path.native();
    std::string p = folders_[at_depth_[f.depth - 1]].path;
    if (!p.ends_with('/')) p += '/';
    return p.append(f.name);
  }

  // The sizes of one folder's files, read without following links: a file
  // turned into anything else since the listing is left out, and so is the
  // whole folder when its name now stands for another folder.
  static void read_sizes_in(Listed& f) noexcept {
    if (f.names.empty()) return;
    auto fd = open_folder(f.path, f.follow);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0 || FolderIdentity{st.st_dev, st.st_ino} != f.id) return;
    f.sizes.resize(f.names.size());
    for (std::size_t i = 0; i < f.names.size(); ++i) {
      struct stat est {};
      if (::fstatat(fd->get(), f.names[i].c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(est.st_mode))
        f.sizes[i] = static_cast<std::uint64_t>(est.st_size);
    }
  }

  void read_sizes() {
    std::atomic<std::size_t> next{0};
    const auto work = [&]() noexcept {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < folders_.size();)
        read_sizes_in(folders_[i]);
    };
    std::size_t pending = 0;
    for (const Listed& f : folders_) pending += f.names.size();
    std::vector<std::jthread> helpers;
    if (pending >= kParallelFrom && folders_.size() > 1) {
      const unsigned n = std::min(kMaxHelpers, std::max(1u, std::thread::hardware_concurrency()) - 1);
      try {
        for (unsigned i = 0; i < n; ++i) helpers.emplace_back(work);
      } catch (const std::system_error&) {
        // Fewer helpers: the calling thread does the rest.
      }
    }
    work();
  }

  EncryptedFiles filter_;
  std::vector<Listed> folders_;
  std::vector<std::size_t> at_depth_;  // the record of each folder on the current branch, by depth
  std::vector<FileEntry> found_;
};

}  // namespace

IoResult<std::vector<FileEntry>> expand_path(std::string_view path, EncryptedFiles filter) {
  auto st = stat_text(path);
  if (!st) return io_fail(st.error().context("metadata"));
  if (S_ISDIR(st->st_mode)) return FolderWalk(filter).run(std::string(path));
  if (!S_ISREG(st->st_mode) || !keeps(filter, last_component(path))) return std::vector<FileEntry>{};
  return std::vector<FileEntry>{{utf8_lossy(path), static_cast<std::uint64_t>(st->st_size)}};
}

IoResult<std::vector<FileEntry>> expand_paths(const std::vector<std::string>& paths, EncryptedFiles filter) {
  // Appending every expansion in order and keeping the first of equal paths
  // after a stable sort gives the first entry of each path, sorted.
  std::vector<FileEntry> all;
  for (const auto& path : paths) {
    auto entries = expand_path(path, filter);
    if (!entries) return io_fail(std::move(entries.error()));
    if (paths.size() == 1) return entries;
    all.insert(all.end(), std::make_move_iterator(entries->begin()), std::make_move_iterator(entries->end()));
  }
  sort_and_drop_repeats(all);
  return all;
}

}  // namespace qs
