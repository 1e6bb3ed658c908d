#pragma once
// Helpers of the command tests that drive the real runner: a runner with no
// real volume, the local pad in a folder of the test's own and the file
// secret store (so this process can read the same pad), folders standing for
// storage locations, and the answers as JSON text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "key_pad/pad_fek.hpp"
#include "key_pad/pad_log.hpp"
#include "key_pad/pad_reader.hpp"
#include "platform/file_secret_store.hpp"
#include "support/invoke_client.hpp"
#include "support/pad_keys.hpp"
#include "support/temp_dir.hpp"
#include "vault/objects/vault_lock.hpp"

namespace qs::test {

// The answer's reply as JSON text, or a marker with the error text, so that
// a comparison shows what came instead.
inline std::string ok_text(const InvokeResult& r) { return r.ok ? r.ok->dump() : "error: " + r.err.value_or("?"); }
inline std::string err_text(const InvokeResult& r) { return r.err ? *r.err : "reply: " + (r.ok ? r.ok->dump() : ""); }

// JSON text of a string value, quotes and escapes included.
inline std::string quoted(const std::string& text) { return InvokeJson(text).dump(); }

struct LocalPad {
  std::string uid_hex;
  std::filesystem::path key_path;
  std::filesystem::path log_path;
};

// A runner whose key drives are the local pad and the folders named in
// `volumes` under the test's folder, which stand for mounted volumes.
class RunnerTest : public ::testing::Test {
 protected:
  explicit RunnerTest(const std::vector<std::string>& volumes = {}) : runner_(environment(volumes)) {}

  std::filesystem::path demo_root() const { return dir_ / "demo"; }
  std::filesystem::path volume(const std::string& name) const { return dir_ / "volumes" / name; }

  // A new folder standing for a storage location.
  std::filesystem::path location(const std::string& name) {
    auto p = dir_ / name;
    std::filesystem::create_directories(p);
    return p;
  }

  InvokeResult call(std::string_view cmd, const InvokeJson& args = InvokeJson::object()) {
    return runner_.call(cmd, args);
  }
  InvokeResult call_text(std::string_view cmd, const std::string& args_json) {
    return runner_.call(cmd, InvokeJson::parse(args_json));
  }

  // Turns the local pad on; it then stands in the list as the MASTER drive.
  LocalPad enable_local_pad() {
    InvokeResult r = call("enable_demo_mode_cmd");
    EXPECT_TRUE(r.ok) << r.err.value_or("");
    LocalPad pad;
    if (!r.ok) return pad;
    pad.uid_hex = (*r.ok)["key_uid_hex"].get<std::string>();
    pad.key_path = demo_root() / ".DEMO0001.dat";
    auto uid = hex_decode(pad.uid_hex);
    KeyUid k{};
    if (uid && uid->size() == k.size()) std::copy(uid->begin(), uid->end(), k.begin());
    pad.log_path = demo_root() / otpl_file_name(k);
    return pad;
  }

  // The last 32 bytes of the local pad, read in this process through the
  // same file store the runner uses, which stays this test's pad-key store.
  SecretBytes local_pad_tail(const LocalPad& pad) {
    auto folder = FileSecretStore::default_folder();
    EXPECT_TRUE(folder);
    if (!runner_store_) runner_store_.emplace(std::make_shared<FileSecretStore>(folder.value_or(dir_ / "none")));
    auto tail = test::read_pad_tail32(pad.key_path);
    EXPECT_TRUE(tail) << (tail ? "" : tail.error());
    return tail ? std::move(*tail) : SecretBytes();
  }

  TempDir dir_;
  InvokeClient runner_;
  std::optional<PadKeysScope> runner_store_;

 private:
  InvokeEnv environment(const std::vector<std::string>& volumes) const {
    std::string list;
    for (const auto& v : volumes) list += (list.empty() ? "" : ":") + volume(v).string();
    return {{"QUILLSTAVE_TEST_VOLUMES", list},
            {"QUILLSTAVE_DEMO_ROOT", demo_root().string()},
            {"QUILLSTAVE_SECRET_STORE", "file"}};
  }
};

// Every file under a folder, relative to it, sorted.
inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

// The store files of a vault folder: files_under without the vault's lock
// file, which only the primary holds.
inline std::vector<std::filesystem::path> store_files_under(const std::filesystem::path& vault) {
  std::vector<std::filesystem::path> out = files_under(vault);
  std::erase(out, std::filesystem::path(kVaultLockName));
  return out;
}

}  // namespace qs::test
