#pragma once
// A key drive standing in AppState's list (a plain key file of known bytes
// and its log) and vaults of its catalogue at folders of the test's own, for
// the tests of the operations that pick their drive from the state.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "state/app_state.hpp"
#include "support/pad_keys.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/vault_fixture.hpp"

namespace qs::vault_test {

class VaultStateTest : public ::testing::Test {
 protected:
  VaultStateTest() { put_drive(DongleRoleKind::Master); }

  // The drive as the only record of the list, in the given role.
  void put_drive(DongleRoleKind role) {
    DongleRecord record;
    record.key_path = drive.key_path;
    record.log_path = drive.log_path;
    record.key_uid = test::test_uid();
    record.role = DongleRole{role, static_cast<std::uint8_t>(role == DongleRoleKind::Master ? 1 : 2)};
    record.key_len = record.pad_bytes = kTestPadLen;
    (void)state->dongles.write([&](std::vector<DongleRecord>& l) { l = {record}; });
  }
  void remove_drives() {
    (void)state->dongles.write([](std::vector<DongleRecord>& l) { l.clear(); });
  }

  // A new folder standing for a storage location.
  std::filesystem::path location(const std::string& name) {
    auto p = dir / name;
    std::filesystem::create_directories(p);
    return p;
  }

  // A vault whose locations are the given folders, each named by its own
  // folder name, active unless listed in `inactive`.
  std::uint64_t create_vault(const std::vector<std::filesystem::path>& locations,
                             const std::vector<std::filesystem::path>& inactive = {}) {
    std::vector<NewLocation> rows;
    for (const auto& l : locations) rows.push_back({l.string(), l.filename().string(), true, LocationKind::Local});
    for (const auto& l : inactive) rows.push_back({l.string(), l.filename().string(), false, LocationKind::Local});
    auto created = create_vdir_vault(test::key_at(drive.key_path), drive.log_path, "Vault", rows);
    EXPECT_TRUE(created) << (created ? "" : created.error().text);
    return created ? created->vault_id : 0;
  }

  std::span<const std::uint8_t> tail() const { return std::span(drive.key_bytes).last(32); }

  TestDrive drive;
  TempDir dir;
  std::unique_ptr<AppState> state = new_app_state();
};

}  // namespace qs::vault_test
