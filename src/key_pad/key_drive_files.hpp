#pragma once
// The files of the key drives that no output of this program may land on:
// the key file, the pad-usage log and its catalogue sidecar of every listed
// drive, and every file in the local pad's folder. A decrypted file named
// after one of them (by a crafted header, or by the caller's output path)
// would replace it: an emptied catalogue, reservations from 0 again.

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"
#include "state/app_state.hpp"

namespace qs {

inline constexpr std::string_view kKeyDriveFileRefused =
    "output would replace a key file, pad-usage log or local-pad file";

class KeyDriveFiles {
 public:
  // The files of the drives listed now, and the local pad's folder.
  static KeyDriveFiles of(const DongleList& dongles);

  // Invalid input kKeyDriveFileRefused when the output names one of the
  // files (links in its folders resolved), is the same file (device and
  // inode), or lies in the local pad's folder.
  IoResult<void> refuse_output(const std::filesystem::path& output) const;

 private:
  std::vector<std::filesystem::path> paths_;
  std::vector<struct stat> identities_;
  std::filesystem::path local_pad_folder_;
};

}  // namespace qs
