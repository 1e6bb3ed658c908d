#pragma once
// Finding the metadata.dat files of vault folders below a folder.

#include <filesystem>
#include <vector>

namespace qs {

// A depth-first walk from `start` (included) that never enters a symbolic
// link and skips, without failing, folders and entries it cannot read. A
// candidate is a file named "metadata.dat" in a folder named "sys" or ".sys"
// (ASCII case ignored, both names valid UTF-8). Each path once, sorted
// component by component; every path is `start` joined with the names found.
std::vector<std::filesystem::path> find_metadata_candidates(const std::filesystem::path& start);

}  // namespace qs
