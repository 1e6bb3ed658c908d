#pragma once
// An opener for tests: keeps every folder and address it was given, and opens
// nothing. `fail_uris` makes open_uri fail with that text.

#include <mutex>
#include <optional>
#include <vector>

#include "platform/opener.hpp"

namespace qs {

class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> show_folder(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    folders_.push_back(folder);
    return {};
  }
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    std::lock_guard lock(mutex_);
    if (uri_failure_) return std::unexpected(*uri_failure_);
    uris_.emplace_back(uri);
    return {};
  }

  void fail_uris(std::string text) {
    std::lock_guard lock(mutex_);
    uri_failure_ = std::move(text);
  }
  std::vector<std::filesystem::path> folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
  }
  std::vector<std::string> uris() const {
    std::lock_guard lock(mutex_);
    return uris_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
  std::vector<std::string> uris_;
  std::optional<std::string> uri_failure_;
};

}  // namespace qs
