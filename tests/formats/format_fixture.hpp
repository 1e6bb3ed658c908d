#pragma once
// Key files and helpers for the format tests: a plain or chunk-encrypted pad
// of known bytes, the integrity keys of its tail, memory sources and sinks,
// and single-byte mutations of files.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "formats/byte_stream.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/pad_fixture.hpp"
#include "support/file_helpers.hpp"
#include "support/one_cpu.hpp"
#include "support/temp_dir.hpp"

namespace qs::test {

// A key file in a temporary folder, with its logical bytes and the key set
// of its tail (derived for the test, not installed).
class KeyFileFixture {
 public:
  explicit KeyFileFixture(PadForm form, std::size_t key_len = 3 * 1024 * 1024 + 4096) : form_(form) {
    key_path_ = dir_ / "key.dat";
    TestKeyFile file = write_key_file(key_path_, {.pad_len = key_len, .seed = 11, .form = form});
    header_ = file.header;
    logical_ = std::move(file.logical);
    auto keys = IntegrityKeys::derive(std::span(logical_).last(32));
    EXPECT_TRUE(keys);
    keys_ = std::move(*keys);
  }

  const std::filesystem::path& key_path() const { return key_path_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const KeyUid& uid() const { return header_.key_uid; }
  const IntegrityKeys& keys() const { return *keys_; }
  // The key file's logical byte at an absolute offset.
  std::uint8_t logical(std::uint64_t at) const { return logical_.at(at); }
  const std::vector<std::uint8_t>& logical_bytes() const { return logical_; }

  // A file of known content in the folder.
  std::filesystem::path write_input(const std::string& name, std::size_t size, std::uint32_t seed = 3) const {
    const auto path = dir_ / name;
    spit(path, known_bytes(size, seed));
    return path;
  }

 private:
  FekStoreScope fek_;
  TempDir dir_;
  PadForm form_;
  KeyHeader header_;
  std::filesystem::path key_path_;
  std::vector<std::uint8_t> logical_;
  std::unique_ptr<IntegrityKeys> keys_;
};

// The names in a folder.

// A source over bytes, handing out at most `step` bytes a call.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes, std::size_t step = SIZE_MAX)
      : bytes_(std::move(bytes)), step_(step) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), bytes_.size() - at_, step_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// A sink that keeps what it is given; it fails once `fail_after` bytes
// would be exceeded, when set.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::optional<std::size_t> fail_after = std::nullopt) : fail_after_(fail_after) {}
  IoResult<void> write_all(std::span<const std::uint8_t> b) override {
    if (fail_after_ && bytes.size() + b.size() > *fail_after_) return io_fail(IoError::other("disk full"));
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::vector<std::uint8_t> bytes;

 private:
  std::optional<std::size_t> fail_after_;
};

// Runs `body` in a forked child whose files may not grow past `limit` bytes
// (writes beyond fail with EFBIG) and returns the child's exit status: 0
// when body returned true.
inline int run_with_file_size_limit(rlim_t limit, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace qs::test
