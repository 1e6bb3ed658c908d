#include "files/remove_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.hpp"
#include "platform/folder_walk.hpp"

namespace qs {

namespace {

// Unlinks every entry below the top as the walk meets it and each folder
// once it is empty; the first failure ends the walk.
class TreeRemoval : public WalkVisitor {
 public:
  int failure = 0;

  WalkStep entry(const WalkEntry& e) override {
    if (e.entry.kind == FolderEntryKind::Folder) {
      if (e.id) return WalkStep::Enter;
      return e.id.error() == ENOENT ? WalkStep::Next : fail(e.id.error());  // gone already
    }
    return unlink_in(e.in, e.entry.name);
  }

  WalkStep unreadable(const WalkFolder& in, const FolderEntry& e, int err) override {
    if (err == ENOENT) return WalkStep::Next;
    // Replaced by a link or a file since it was listed: unlink that instead.
    if (err == ELOOP || err == ENOTDIR) return unlink_in(in, e.name);
    return fail(err);
  }

  WalkStep left(const WalkFolder& f) override {
    if (!f.parent) return WalkStep::Next;  // the top: the caller removes it
    if (::unlinkat(f.parent->fd, f.name.c_str(), AT_REMOVEDIR) != 0) return fail(errno);
    return WalkStep::Next;
  }

 private:
  WalkStep unlink_in(const WalkFolder& in, const std::string& name) {
    if (::unlinkat(in.fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
    return WalkStep::Next;
  }
  WalkStep fail(int err) {
    failure = err;
    return WalkStep::Stop;
  }
};

}  // namespace

std::expected<void, int> remove_tree_nofollow(const std::filesystem::path& path) {
  const std::filesystem::path p = to_long_path(path);
  if (p.native().find('\0') != std::string::npos) return std::unexpected(EINVAL);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0) return std::unexpected(errno);
    return {};
  }
  TreeRemoval removal;
  if (auto walked = walk_folder(p, removal); !walked) return walked;
  if (removal.failure != 0) return std::unexpected(removal.failure);
  if (::rmdir(p.c_str()) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace qs
