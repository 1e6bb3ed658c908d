#pragma once
// What the kernel saw happen to one file or folder from the watch's start,
// counted by kind (inotify): opens of a key file or a log by any code path,
// and every change made inside a folder.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>

#include "base/fd.hpp"

namespace qs::test {

// The events of the mask since the watch began (or since the last count).
class FileEvents {
 public:
  FileEvents(const std::filesystem::path& watched, std::uint32_t mask)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), mask_(mask) {
    EXPECT_TRUE(fd_) << "inotify";
    EXPECT_GE(::inotify_add_watch(fd_.get(), watched.c_str(), mask), 0) << watched;
  }
  int count() {
    int n = 0;
    alignas(inotify_event) std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buf.data(), buf.size());
      if (got <= 0) return n;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
        if (e->mask & mask_) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  UniqueFd fd_;
  std::uint32_t mask_;
};

// The opens of one file.
class OpenCounter : public FileEvents {
 public:
  explicit OpenCounter(const std::filesystem::path& file) : FileEvents(file, IN_OPEN) {}
  int opens() { return count(); }
};

// Every change inside one folder: a file written, made, moved in or out, removed.
inline constexpr std::uint32_t kFolderChanges =
    IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_CLOSE_WRITE;

}  // namespace qs::test
