#pragma once
// Whole-file reads.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/io_error.hpp"

namespace qs {

// Every byte of the file, read to its end (also when it grew since it was
// measured). The open(2) or read(2) error as it is.
IoResult<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);
IoResult<std::vector<std::uint8_t>> read_whole_fd(int fd);

}  // namespace qs
