#include "vault/metadata/metadata_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "vault/metadata/metadata_file.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

bool is_sys_folder_name(std::string_view name) {
  return is_valid_utf8(name) && (iequals_ascii(name, "sys") || iequals_ascii(name, ".sys"));
}

bool is_metadata_name(std::string_view name) { return is_valid_utf8(name) && iequals_ascii(name, kMetadataFileName); }

// The last named component of a folder path, ignoring trailing separators.
std::string last_folder_name(const fs::path& folder) {
  fs::path p = folder;
  while (!p.empty() && p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  return p.filename().string();
}

enum class EntryType { Folder, File, Other };

// The entry's own type; a symbolic link is Other, never what it points to.
EntryType type_of(int dir_fd, const dirent& e) {
  switch (e.d_type) {
    case DT_DIR:
      return EntryType::Folder;
    case DT_REG:
      return EntryType::File;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::Other;
  }
  struct stat st {};
  if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::Other;
  if (S_ISDIR(st.st_mode)) return EntryType::Folder;
  if (S_ISREG(st.st_mode)) return EntryType::File;
  return EntryType::Other;
}

struct Pending {
  fs::path path;
  std::string name;
  bool follow = false;  // only the start folder may be a link
};

}  // namespace

std::vector<fs::path> find_metadata_candidates(const fs::path& start) {
  std::set<fs::path> found;
  std::vector<Pending> stack;
  stack.push_back({start, last_folder_name(start), true});
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (folder.follow ? 0 : O_NOFOLLOW);
    const int fd = ::open(to_long_path(folder.path).c_str(), flags);
    if (fd < 0) continue;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    const bool in_sys = is_sys_folder_name(folder.name);
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      switch (type_of(fd, *e)) {
        case EntryType::Folder:
          stack.push_back({folder.path / name, std::string(name), false});
          break;
        case EntryType::File:
          if (in_sys && is_metadata_name(name)) found.insert(folder.path / name);
          break;
        case EntryType::Other:
          break;
      }
    }
    ::closedir(dir);
  }
  return {found.begin(), found.end()};
}

}  // namespace qs
