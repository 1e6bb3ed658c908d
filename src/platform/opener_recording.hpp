/*
 * Stores requests and scripted outcomes behind one mutex, so the code under test and the test may
 * use it from different threads. A scripted failure is returned before the request is stored, so a
 * refused one doesn't show up in the lists. An editor's end travels through an EditorEnd shared by
 * the opener and the process object: end_editor sets its result, and wait blocks until one is
 * there.
 */
#pragma once
// An opener for tests: keeps every folder, address and file it was given, and
// opens nothing. `fail_folders`, `fail_uris` and `fail_files` make show_folder,
// open_uri and open_file fail with that text. With `hand_out_processes` each opened file gets a stand-in
// editor process that ends only when the test calls `end_editor`.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/opener.hpp"

namespace qs {

class RecordingOpener final : public Opener {
 public:
  std::expected<void, std::string> show_folder(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    if (folder_failure_) return std::unexpected(*folder_failure_);
    folders_.push_back(folder);
    return {};
  }
  std::expected<void, std::string> open_uri(std::string_view uri) override {
    std::lock_guard lock(mutex_);
    if (uri_failure_) return std::unexpected(*uri_failure_);
    uris_.emplace_back(uri);
    return {};
  }
  std::expected<std::unique_ptr<EditorProcess>, std::string> open_file(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex_);
    if (file_failure_) return std::unexpected(*file_failure_);
    files_.push_back(file);
    // The file is listed either way, but editors_ grows only while processes are handed out. If A
    // is opened before the switch and B after it, B is files_[1] but editors_[0], so end_editor(0)
    // ends B.
    if (!hand_out_processes_) return nullptr;
    auto end = std::make_shared<EditorEnd>();
    editors_.push_back(end);
    return std::make_unique<StandInEditor>(std::move(end));
  }

  void fail_folders(std::string text) {
    std::lock_guard lock(mutex_);
    // Stays set from now on; a later call only replaces the text.
    folder_failure_ = std::move(text);
  }
  void fail_uris(std::string text) {
    std::lock_guard lock(mutex_);
    uri_failure_ = std::move(text);
  }
  void fail_files(std::string text) {
    std::lock_guard lock(mutex_);
    file_failure_ = std::move(text);
  }
  void hand_out_processes(bool on) {
    std::lock_guard lock(mutex_);
    hand_out_processes_ = on;
  }
  // Ends the editor of the i-th file opened (with processes handed out).
  void end_editor(std::size_t i, int wait_result = 0) {
    std::shared_ptr<EditorEnd> end;
    {
      std::lock_guard lock(mutex_);
      if (i >= editors_.size()) return;
      // Keeps the state alive after mutex_ is released, so the two mutexes are never held
      // together.
      end = editors_[i];
    }
    std::lock_guard lock(end->mutex);
    // Set under the lock that wait holds while it tests, so the wake-up can't fall between its
    // test and its sleep.
    end->result = wait_result;
    end->changed.notify_all();
  }
  std::vector<std::filesystem::path> folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
  }
  std::vector<std::string> uris() const {
    std::lock_guard lock(mutex_);
    return uris_;
  }
  std::vector<std::filesystem::path> files() const {
    std::lock_guard lock(mutex_);
    return files_;
  }

 private:
  struct EditorEnd {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> result;
  };
  class StandInEditor final : public EditorProcess {
   public:
    explicit StandInEditor(std::shared_ptr<EditorEnd> end) : end_(std::move(end)) {}
    int wait() override {
      std::unique_lock lock(end_->mutex);
      // The test covers an end that came before the wait, and wake-ups without a cause. The result
      // is never cleared, so another wait returns at once.
      end_->changed.wait(lock, [&] { return end_->result.has_value(); });
      return *end_->result;
    }

   private:
    std::shared_ptr<EditorEnd> end_;
  };

  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
  std::vector<std::string> uris_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::shared_ptr<EditorEnd>> editors_;
  std::optional<std::string> folder_failure_;
  std::optional<std::string> uri_failure_;
  std::optional<std::string> file_failure_;
  bool hand_out_processes_ = false;
};

}  // namespace qs
