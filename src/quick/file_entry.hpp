#pragma once
// One file of a path expansion, and the archive of a quick zip: its path as
// text and its length in bytes when the entry was made.

#include <cstdint>
#include <string>

namespace qs {

struct FileEntry {
  // Lossy text: bytes of a name that are not UTF-8 stand as U+FFFD.
  std::string path;
  std::uint64_t size = 0;

  bool operator==(const FileEntry&) const = default;
};

}  // namespace qs
