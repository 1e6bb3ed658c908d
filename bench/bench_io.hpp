#pragma once
// What the loose-format benchmarks write and read before they measure: files
// of random bytes (after an optional head) and a pass that pulls a file into
// the page cache. A failure ends the benchmark with a message.

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <vector>

#include "base/fd.hpp"
#include "crypto/random.hpp"

namespace qs::bench {

[[noreturn]] inline void io_failed(const char* what, const std::filesystem::path& path) {
  std::fprintf(stderr, "%s %s failed\n", what, path.c_str());
  std::exit(1);
}

inline void write_random_file(const std::filesystem::path& path, std::size_t len,
                              std::span<const std::uint8_t> head = {}) {
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd || !write_all(fd->get(), head)) io_failed("write", path);
  std::vector<std::uint8_t> block(std::size_t{8} << 20);
  for (std::size_t done = 0; done < len; done += block.size()) {
    os_random(block);
    if (!write_all(fd->get(), std::span(block).first(std::min(block.size(), len - done)))) io_failed("write", path);
  }
}

// Reads the whole file once, so that a measurement starts with it cached.
inline void warm(const std::filesystem::path& path) {
  std::vector<std::uint8_t> block(std::size_t{1} << 20);
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) io_failed("read", path);
  for (;;) {
    auto n = read_full(fd->get(), block);
    if (!n || *n < block.size()) return;
  }
}

}  // namespace qs::bench
