#pragma once
// What the format writers and readers check about their output paths. The
// output itself is written through files/temp_file.hpp: a new temporary file
// in the output's folder, flushed and renamed over the output only once
// everything succeeded, removed on any failure.

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace qs {

inline constexpr std::string_view kSameFileRefused = "output is the same file as the input";

// kSameFileRefused when the output exists and is the same file (device and
// inode) as one of the given files; an output that does not exist passes.
IoResult<void> refuse_same_file(const std::filesystem::path& output, std::initializer_list<const struct stat*> inputs);

// stat(2) or fstat(2) as an IoResult.
IoResult<struct stat> stat_path(const std::filesystem::path& path);
IoResult<struct stat> stat_fd(int fd);

// Creates the folder with every missing parent.
IoResult<void> create_folders(const std::filesystem::path& folder);

}  // namespace qs
