#pragma once
// The one walk over a tree of folders: depth first, the entries of each
// folder in listing order (or an order the caller gives), never through a
// symbolic link (only the top folder itself may be reached through one, when
// the caller says so), and every folder entered at most once by its device
// and inode, so that a folder mounted inside itself ends the walk there.
// Each folder is opened beneath its parent's descriptor, which stays open
// while the folder is walked.

#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder_io.hpp"

namespace qs {

struct FolderIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend auto operator<=>(const FolderIdentity&, const FolderIdentity&) = default;
};

// A folder on the walk.
struct WalkFolder {
  std::filesystem::path path;  // the top as given, then the path of each folder below it
  int fd = -1;                 // open while the folder is walked
  FolderIdentity id;
  std::size_t depth = 0;  // 0 for the top
  const WalkFolder* parent = nullptr;
  std::string name;  // its name in the parent; "" for the top
};

// An entry of the folder being walked. The kind is the listing's, asked
// again for a folder (without following a link): an entry that changed
// since it was listed comes as what it is now.
struct WalkEntry {
  const WalkFolder& in;
  const FolderEntry& entry;
  // Folders: the entry's device and inode, or the errno of asking for them.
  std::expected<FolderIdentity, int> id;

  std::filesystem::path path() const { return in.path / entry.name; }
};

// Next: on to the next entry (a folder is not entered); Enter: a folder is
// walked now, before the next entry; Stop: the walk ends.
enum class WalkStep : std::uint8_t { Next, Enter, Stop };

class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  // A folder was opened (the top first); its entries come next.
  virtual WalkStep entered(const WalkFolder&) { return WalkStep::Next; }
  // Each entry the options keep. A folder met before is not offered again.
  virtual WalkStep entry(const WalkEntry& e) = 0;
  // A folder that was to be entered could not be opened: the errno.
  virtual WalkStep unreadable(const WalkFolder&, const FolderEntry&, int) { return WalkStep::Next; }
  // After a folder's last entry (the top last), while it is still open.
  virtual WalkStep left(const WalkFolder&) { return WalkStep::Next; }
};

struct WalkOptions {
  // The top folder may be reached through a symbolic link.
  bool follow_top = false;
  // The entries offered, by name and kind; all when empty.
  std::function<bool(const FolderEntry&)> keep{};
  // The order of each folder's entries; the listing's when empty.
  std::function<bool(const FolderEntry&, const FolderEntry&)> before{};
};

// Walks the tree below `top` (relative to the folder open at `at_fd`, or to
// the working folder). Fails, with the errno, only when the top cannot be
// opened as a folder; a walk the visitor stops has not failed.
std::expected<void, int> walk_folder(const std::filesystem::path& top, WalkVisitor& visitor,
                                     const WalkOptions& options = {}, int at_fd = AT_FDCWD);

// The entries of one folder as the walk lists them (kept and ordered by the
// options), or the errno of opening it.
std::expected<std::vector<FolderEntry>, int> list_folder(const std::filesystem::path& folder,
                                                         const WalkOptions& options = {}, int at_fd = AT_FDCWD);

}  // namespace qs
