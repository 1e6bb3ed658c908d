#pragma once
// Shared helpers of the vault tests: a key drive in a temporary folder (a
// plain key file of known pad bytes and the path of its log), and a scope
// that makes chosen write steps fail.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "files/write_faults.hpp"
#include "key_pad/pad_fixture.hpp"
#include "key_pad/pad_log.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace qs::vault_test {

using test::names_in;

using namespace qs::test;  // the key-pad fixture: keys, pads, files

inline constexpr std::uint64_t kTestPadLen = 8192;

struct TestDrive {
  TempDir dir;
  std::filesystem::path key_path = dir / ".USBKEY01.dat";
  std::filesystem::path log_path = dir / otpl_file_name(test_uid());
  std::vector<std::uint8_t> key_bytes;  // the logical key file

  explicit TestDrive(std::uint32_t seed = 7)
      : key_bytes(write_key_file(key_path, {.pad_len = kTestPadLen, .seed = seed}).logical) {}

  LogIdentity identity() const {
    const KeyHeader h = test_header(kTestPadLen);
    return LogIdentity{h.key_uid, h.key_name, h.dongle_name, kKeyHeaderLen};
  }
};

// Makes every step in `failing` fail with `err` while the scope lasts (or
// asks `decide` about each step), and records the steps that were asked about.
class WriteFaultScope {
 public:
  explicit WriteFaultScope(std::set<WriteStep> failing, int err = EIO)
      : WriteFaultScope([failing = std::move(failing), err](WriteStep s) { return failing.contains(s) ? err : 0; }) {}
  explicit WriteFaultScope(std::function<int(WriteStep)> decide) {
    set_write_fault_hook_for_tests([this, decide = std::move(decide)](WriteStep s) {
      asked_.push_back(s);
      return decide(s);
    });
  }
  ~WriteFaultScope() { set_write_fault_hook_for_tests(nullptr); }
  WriteFaultScope(const WriteFaultScope&) = delete;
  WriteFaultScope& operator=(const WriteFaultScope&) = delete;
  const std::vector<WriteStep>& asked() const { return asked_; }

 private:
  std::vector<WriteStep> asked_;
};

// The names in a folder, sorted.

}  // namespace qs::vault_test
