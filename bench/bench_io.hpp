#pragma once
// What the benchmarks write and read before they measure (files of random
// bytes after an optional head, a pass that pulls a file into the page cache)
// and a system tool run as a baseline. A failure ends the benchmark with a
// message.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "crypto/random.hpp"

extern char** environ;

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

// Runs a program found on PATH with its standard output into /dev/null and
// waits for it; unless it exits with status 0 the benchmark ends. Answers the
// processor time (user and system) the program used, in seconds.
inline double run_tool_quietly(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", args[0].c_str(), std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

}  // namespace qs::bench
