#include "quick/path_expand.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "quick/path_text.hpp"

namespace qs {

namespace {

// Below this many files the sizes are read on the calling thread alone.
constexpr std::size_t kParallelFrom = 4096;
constexpr unsigned kMaxHelpers = 3;

struct FolderId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
  std::size_t operator()(const FolderId& id) const noexcept {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ULL ^
                                      static_cast<std::uint64_t>(id.dev));
  }
};

bool keeps(EncryptedFiles filter, std::string_view name) {
  return is_encrypted_file_name(name) == (filter == EncryptedFiles::Only);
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
class FolderWalk {
 public:
  explicit FolderWalk(EncryptedFiles filter) : filter_(filter) {}

  std::vector<FileEntry> run(std::string root) {
    std::vector<std::string> stack;
    list(std::move(root), /*follow=*/true, stack);
    while (!stack.empty()) {
      std::string folder = std::move(stack.back());
      stack.pop_back();
      list(std::move(folder), /*follow=*/false, stack);
    }
    read_sizes();
    for (auto& f : folders_) {
      std::string prefix = std::move(f.path);
      if (!prefix.ends_with('/')) prefix += '/';
      for (std::size_t i = 0; i < f.names.size(); ++i)
        if (f.sizes[i]) found_.push_back({entry_text(prefix + f.names[i]), *f.sizes[i]});
    }
    sort_and_drop_repeats(found_);
    return std::move(found_);
  }

 private:
  // One listed folder and the regular files in it whose size is still to read.
  struct Listed {
    std::string path;
    bool follow = false;
    FolderId id;
    std::vector<std::string> names;
    std::vector<std::optional<std::uint64_t>> sizes;
  };

  // Subfolders go on the stack, files the filter keeps into the folder's
  // record. Only the given folder itself may be reached through a link.
  void list(std::string folder, bool follow, std::vector<std::string>& stack) {
    auto fd = open_folder(folder, follow);
    if (!fd) return;
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !seen_.insert({st.st_dev, st.st_ino}).second) return;
    DIR* dir = ::fdopendir(fd->get());
    if (!dir) return;
    fd->release();
    Listed listed{std::move(folder), follow, {st.st_dev, st.st_ino}, {}, {}};
    const std::string& path = listed.path;
    const auto child = [&](std::string_view name) {
      std::string p = path;
      if (!p.ends_with('/')) p += '/';
      return p.append(name);
    };
    // A read error ends the listing; what was read stays.
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_DIR) {
        stack.push_back(child(name));
      } else if (e->d_type == DT_REG) {
        if (keeps(filter_, name)) listed.names.emplace_back(name);
      } else if (e->d_type == DT_UNKNOWN) {
        // The file system gives no type: ask once, without following links.
        struct stat est {};
        if (::fstatat(::dirfd(dir), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(est.st_mode))
          stack.push_back(child(name));
        else if (S_ISREG(est.st_mode) && keeps(filter_, name))
          found_.push_back({entry_text(child(name)), static_cast<std::uint64_t>(est.st_size)});
      }
      // Links, FIFOs, sockets and devices are left out, unopened.
    }
    ::closedir(dir);
    if (listed.names.empty()) return;
    listed.sizes.resize(listed.names.size());
    pending_ += listed.names.size();
    folders_.push_back(std::move(listed));
  }

  // The sizes of one folder's files, read without following links: a file
  // turned into anything else since the listing is left out, and so is the
  // whole folder when its name now stands for another folder.
  static void read_sizes_in(Listed& f) noexcept {
    auto fd = open_folder(f.path, f.follow);
    struct stat st {};
    if (!fd || ::fstat(fd->get(), &st) != 0 || FolderId{st.st_dev, st.st_ino} != f.id) return;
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
    std::vector<std::jthread> helpers;
    if (pending_ >= kParallelFrom && folders_.size() > 1) {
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
  std::unordered_set<FolderId, FolderIdHash> seen_;
  std::vector<Listed> folders_;
  std::size_t pending_ = 0;
  std::vector<FileEntry> found_;
};

}  // namespace

bool is_encrypted_file_name(std::string_view name) {
  const auto ext = name_extension(name);
  return ext && iequals_ascii(*ext, "orvx");
}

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
