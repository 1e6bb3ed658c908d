#pragma once
// A fresh temporary folder, removed with everything in it at the end of scope.

#include <filesystem>
#include <string>

namespace qs::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qs-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

}  // namespace qs::test
