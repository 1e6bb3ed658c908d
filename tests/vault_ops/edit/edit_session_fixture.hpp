#pragma once
// Vault files for the edit-session tests, sealed and opened again through
// the library (a blob under the file's payload key and its file node), and
// an application with a recording opener, shortened intervals and the
// session trace captured.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "platform/opener_recording.hpp"
#include "support/file_helpers.hpp"
#include "support/pad_keys.hpp"
#include "vault/objects/blob_stream.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault_ops/edit/edit_log.hpp"
#include "vault_ops/edit/edit_sessions.hpp"
#include "vault_ops/edit/edit_threads.hpp"
#include "vault_ops/vault_ops_fixture.hpp"

namespace qs::test {

inline constexpr std::uint64_t kEditSeedAt = 200;

// Seals `content` as file `file_id` (its blob `blob_id`) at every location.
inline void seal_vault_file(const std::filesystem::path& key_path, const IntegrityKeys& keys,
                            const std::vector<std::filesystem::path>& locations, std::uint64_t vault,
                            std::uint64_t file_id, std::uint64_t blob_id, const std::string& name,
                            std::span<const std::uint8_t> content) {
  auto seed = read_file_seed_slice(key_at(key_path), kEditSeedAt);
  ASSERT_TRUE(seed) << seed.error();
  auto key = derive_file_payload_key(seed->span(), test_uid(), vault, file_id);
  ASSERT_TRUE(key) << key.error();
  const BlobHead head{vault, file_id, blob_id, content.size(), random_blob_nonce()};
  auto blob = encrypt_blob(key->span(), test_uid(), head, content);
  ASSERT_TRUE(blob) << blob.error();
  const FileNode node{.vault_id = vault,
                      .file_id = file_id,
                      .parent_object_id = kRootDirId,
                      .name = name,
                      .file_seed_start_abs = kEditSeedAt,
                      .blob_id = blob_id,
                      .content_kind = kContentKindBlob,
                      .data_len = content.size(),
                      .last_encrypted_unix = 1700000000};
  for (const auto& loc : locations) {
    const auto at = blob_path(vault_folder(loc, vault), file_id, blob_id);
    std::filesystem::create_directories(at.parent_path());
    spit(at, *blob);
    seal_into(keys, loc, vault, node);
  }
}

// The content of the file's current version at the location, opened from
// its node and blob; none when either does not open.
inline std::optional<std::vector<std::uint8_t>> open_vault_file(const std::filesystem::path& key_path,
                                                                const IntegrityKeys& keys,
                                                                const std::filesystem::path& loc, std::uint64_t vault,
                                                                std::uint64_t file_id) {
  auto node = read_file_node(keys, loc, vault, file_id);
  if (!node) return std::nullopt;
  auto seed = read_file_seed_slice(key_at(key_path), node->file_seed_start_abs);
  if (!seed) return std::nullopt;
  auto key = derive_file_payload_key(seed->span(), test_uid(), vault, file_id);
  if (!key) return std::nullopt;
  auto fd = open_fd(blob_path(vault_folder(loc, vault), file_id, node->blob_id), O_RDONLY);
  if (!fd) return std::nullopt;
  std::vector<std::uint8_t> out;
  auto opened = open_blob_stream(key->span(), test_uid(), fd->get(),
                                 [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
                                   out.insert(out.end(), b.begin(), b.end());
                                   return {};
                                 });
  if (!opened) return std::nullopt;
  return out;
}

// Polls the condition every few milliseconds until it holds, at most for
// the (generous) limit; whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The shortened intervals of the tests.
inline EditTimings fast_edit_timings() {
  using std::chrono::milliseconds;
  EditTimings t;
  t.poll = milliseconds(10);
  t.quiet = milliseconds(60);
  t.stable = milliseconds(25);
  t.read_retry = milliseconds(5);
  t.final_sync_limit = milliseconds(5000);
  t.final_sync_line = milliseconds(100);
  t.final_sync_poll = milliseconds(10);
  t.cleanup_pause = milliseconds(5);
  t.exit_pause = milliseconds(5);
  return t;
}

struct LoggedLine {
  EditLogStream stream;
  std::string text;
};

// Edit sessions over the vault-ops application: a recording opener, the
// sessions root in the test's folder, the trace kept in memory. Every session
// still open is ended at the end of the test, and its threads waited for.
class EditSessionTest : public VaultOpsTest {
 protected:
  EditSessionTest() {
    ::setenv("QUILLSTAVE_EDIT_SESSIONS_ROOT", sessions_root().c_str(), 1);
    app_->services().opener = opener_;
    set_edit_timings(fast_edit_timings());
    set_edit_log_sink([this](EditLogStream stream, std::string_view text) {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back({stream, std::string(text)});
    });
  }
  ~EditSessionTest() override {
    for (const auto& s : list_edit_sessions(state()))
      (void)finish_edit_session(app_->app(), s.vault_id, s.file_id, "manual", 1);
    for (std::size_t i = 0; i < opener_->files().size(); ++i) opener_->end_editor(i);
    EXPECT_TRUE(wait_for_edit_threads(std::chrono::seconds(30))) << "edit-session threads still running";
    set_edit_log_sink({});
    set_edit_timings({});
    set_edit_thread_start_failure(std::nullopt);
    ::setenv("QUILLSTAVE_EDIT_SESSIONS_ROOT", saved_root_.c_str(), 1);
  }

  std::filesystem::path sessions_root() const { return dir_ / "sessions"; }

  std::vector<LoggedLine> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  // The lines that begin with the tag (and a blank after it).
  std::vector<std::string> tagged(std::string_view tag) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.text.starts_with(std::string(tag) + " ")) out.push_back(l.text);
    return out;
  }
  bool wait_for_line(std::string_view tag, std::size_t count = 1) {
    return eventually([&] { return tagged(tag).size() >= count; });
  }

  Json start(std::uint64_t vault, const std::string& file_hex) {
    return reply("start_edit_session", {{"vaultId", vault}, {"fileObjectIdHex", file_hex}});
  }
  Json sessions() { return reply("list_edit_sessions", Json::object()); }
  // The session of the file in list_edit_sessions, or null.
  Json session_of(std::uint64_t file_id) {
    for (const auto& s : sessions())
      if (s["file_id"] == file_id) return s;
    return Json();
  }

  void seal_file(const std::vector<std::filesystem::path>& locations, std::uint64_t vault, std::uint64_t file_id,
                 const std::string& name, const std::string& content, std::uint64_t blob_id = 0x55) {
    seal_vault_file(key_path(), keys(), locations, vault, file_id, blob_id, name, bytes_of(content));
  }
  std::optional<std::string> content_at(const std::filesystem::path& loc, std::uint64_t vault, std::uint64_t file_id) {
    auto bytes = open_vault_file(key_path(), keys(), loc, vault, file_id);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();

 private:
  std::string saved_root_ =
      std::getenv("QUILLSTAVE_EDIT_SESSIONS_ROOT") ? std::getenv("QUILLSTAVE_EDIT_SESSIONS_ROOT") : "";
  std::mutex lines_mutex_;
  std::vector<LoggedLine> lines_;
};

// Replaces the file's content in one write (a new length, so the signature changes).
inline void save_as(const std::filesystem::path& working, const std::string& content) {
  spit(working, bytes_of(content));
}

}  // namespace qs::test
