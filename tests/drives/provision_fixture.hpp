#pragma once
// Helpers of the provisioning tests: the local pad made for real (20 MiB,
// encrypted under the test's memory store), vaults in its catalogue, its
// decrypted pad, and views of a drive's key file and log.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "demo_mode/local_pad.hpp"
#include "drive_fixture.hpp"
#include "key_pad/drive_files.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/pad_log.hpp"
#include "key_pad/pad_reader.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/objects/store_layout.hpp"

namespace qs::test {

class ProvisionTest : public DrivesTest {
 protected:
  // The local pad, enabled; its key uid.
  KeyUid make_local_pad() {
    auto config = enable_demo_mode(store());
    EXPECT_TRUE(config) << (config ? "" : config.error());
    auto uid = hex_decode(config ? config->key_uid_hex : "");
    KeyUid out{};
    if (uid && uid->size() == out.size()) std::copy(uid->begin(), uid->end(), out.begin());
    local_uid_ = out;
    return out;
  }
  DemoFiles local_files() const { return demo_file_paths(local_uid_); }

  // The plain pad bytes of a key file (20 MiB for the local pad).
  std::vector<std::uint8_t> pad_of(const std::filesystem::path& key_path) {
    auto reader = open_pad_file(key_path, store());
    EXPECT_TRUE(reader) << (reader ? "" : reader.error().text);
    if (!reader) return {};
    std::vector<std::uint8_t> pad(reader->header().key_len);
    EXPECT_TRUE(reader->seek_to(kKeyHeaderLen));
    EXPECT_TRUE(reader->read_exact(pad));
    return pad;
  }

  // A vault in the local pad's catalogue with one active location at
  // `locator`, and a file in its folder there.
  std::uint64_t local_vault(const std::string& name, const std::filesystem::path& locator) {
    KeyFile key = KeyFile::open(local_files().key_path, store());
    auto created = create_vdir_vault(key, local_files().log_path, name, {{locator.string(), "Here", true}});
    EXPECT_TRUE(created) << (created ? "" : created.error().text);
    const std::uint64_t id = created ? created->vault_id : 0;
    const auto folder = vault_folder(locator, id) / "o";
    std::filesystem::create_directories(folder);
    spit(folder / "blob.bin", known_bytes(5000, static_cast<std::uint32_t>(id)));
    return id;
  }

  VaultDirectory catalogue_of(const std::filesystem::path& key_path, const std::filesystem::path& log_path) {
    KeyFile key = KeyFile::open(key_path, store());
    auto vkey = derive_vdir_key(key);
    EXPECT_TRUE(vkey);
    if (!vkey) return {};
    auto dir = load_vdir(log_path, vkey->key.span());
    EXPECT_TRUE(dir) << (dir ? "" : dir.error().text);
    return dir ? *dir : VaultDirectory{};
  }

  // Spends n pad bytes of the log (as a reservation does).
  void spend(const std::filesystem::path& log_path, const LogIdentity& id, std::uint64_t n) {
    auto r = reserve_otp_range(log_path, id, n, ~std::uint64_t{0});
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
  }

  LogIdentity local_identity() const {
    return LogIdentity{
        local_uid_, {'D', 'E', 'M', 'O', '0', '0', '0', '1'}, {'D', 'E', 'M', 'O', '0', '0', '0', '1'}, kKeyHeaderLen};
  }

  // The names of the entries of a folder, sorted.
  static std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  KeyUid local_uid_{};
};

}  // namespace qs::test
