/*
 * Takes a snapshot of the files that belong to the listed drives and tests output paths against
 * it. Each file is remembered by resolved path and, if it exists, by device and inode. Drives
 * listed after the snapshot are not covered by it.
 */
#include "key_pad/key_drive_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/paths.hpp"
#include "demo_mode/demo_root.hpp"
#include "key_pad/pad_log.hpp"

namespace qs {

namespace fs = std::filesystem;

namespace {

// The path with every link of its existing part resolved; the path as it is
// when even that fails.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path.lexically_normal() : p;
}

}  // namespace

KeyDriveFiles KeyDriveFiles::of(const DongleList& dongles) {
  KeyDriveFiles out;
  auto listed = dongles.read([](const std::vector<DongleRecord>& list) {
    std::vector<fs::path> paths;
    for (const auto& d : list) {
      paths.push_back(d.key_path);
      paths.push_back(d.log_path);
      paths.push_back(catalogue_sidecar_path(d.log_path));
    }
    return paths;
  });
  for (const auto& p : listed.value_or(std::vector<fs::path>{})) {
    // Kept even when the file does not exist yet, so an output cannot take the name of a missing
    // log or sidecar.
    out.paths_.push_back(resolved(p));
    struct stat st {};
    if (::stat(to_long_path(p).c_str(), &st) == 0) out.identities_.push_back(st);
  }
  out.local_pad_folder_ = resolved(demo_root());
  return out;
}

IoResult<void> KeyDriveFiles::refuse_output(const fs::path& output) const {
  const auto refused = [] { return io_fail(IoError::invalid_input(std::string(kKeyDriveFileRefused))); };
  const fs::path p = resolved(output);
  if (std::find(paths_.begin(), paths_.end(), p) != paths_.end()) return refused();
  // Compares the immediate parent, so any file name directly in the folder is refused, existing or
  // not.
  if (p.parent_path() == local_pad_folder_) return refused();
  struct stat st {};
  // Catches another name for the same file, such as a hard link, which the path comparison cannot
  // see.
  if (::stat(to_long_path(output).c_str(), &st) == 0)
    for (const auto& id : identities_)
      if (id.st_dev == st.st_dev && id.st_ino == st.st_ino) return refused();
  return {};
}

}  // namespace qs
