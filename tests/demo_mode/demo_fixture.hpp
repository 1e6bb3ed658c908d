#pragma once
// Helpers of the local pad tests: environment variables set for one scope, a
// demo root of the test's own with a memory store as the pad key store, and
// whole-file reads and writes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "key_pad/pad_fek.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/file_helpers.hpp"
#include "support/pad_keys.hpp"
#include "support/temp_dir.hpp"

namespace qs::test {

// Sets (or, with nullopt, unsets) a variable and puts the old value back at the end of scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A demo root (not yet created) inside a temporary folder, named by
// QUILLSTAVE_DEMO_ROOT, and a fresh memory store as the pad key store.
class DemoRootTest : public ::testing::Test {
 protected:
  DemoRootTest() : root_(dir_ / "demo"), env_("QUILLSTAVE_DEMO_ROOT", root_.string()) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_path() const { return root_ / "demo.json"; }
  std::filesystem::path key_path() const { return root_ / ".DEMO0001.dat"; }
  MemorySecretStore& store() { return *store_; }
  std::shared_ptr<MemorySecretStore> shared_store() { return store_; }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  ScopedEnv env_;
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
  PadKeysScope pad_keys_{store_};
};

}  // namespace qs::test
