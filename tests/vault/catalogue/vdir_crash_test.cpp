// A catalogue save killed at each of its writes: a child process saves and
// is killed (SIGKILL, nothing of it runs on) just before the write the
// write-fault hook names; the log afterwards holds the old catalogue or the
// new one, never neither, and the next change works on it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "files/write_faults.hpp"
#include "key_pad/pad_usage_memory.hpp"
#include "vault/catalogue/vdir_file.hpp"
#include "vault/vault_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using vault_test::kTestPadLen;
using vault_test::TestDrive;

VaultDirectory dir_of(std::size_t vaults) {
  VaultDirectory d;
  d.generation = static_cast<std::uint32_t>(vaults);
  for (std::size_t i = 0; i < vaults; ++i) {
    d.vaults.push_back({i + 1, "vault " + std::to_string(i), 1, 5, 6, 0, false, false, false});
  }
  d.vault_count = static_cast<std::uint16_t>(vaults);
  return d;
}

// Forks a child that saves `next` and is killed before its write number
// `kill_at` (counting every step the hook is asked about). True when the
// save ran to its end before that.
bool save_killed_at(const fs::path& log, const VdirKey& key, const VaultDirectory& next, int kill_at) {
  const pid_t child = ::fork();
  if (child == 0) {
    int step = 0;
    set_write_fault_hook_for_tests([&](WriteStep) {
      if (step++ == kill_at) ::raise(SIGKILL);
      return 0;
    });
    ::_exit(save_vdir(log, key, next) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return true;
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  return false;
}

TEST(VdirCrash, AKillAtAnyWriteOfASaveLeavesTheOldOrTheNewCatalogue) {
  TestDrive drive;
  auto key = derive_vdir_key(test::key_at(drive.key_path));
  ASSERT_TRUE(key) << key.error().text;
  for (std::size_t old_size : {0u, 2u, 6u}) {
    for (std::size_t new_size : {1u, 9u}) {
      int kill_at = 0;
      for (bool finished = false; !finished; ++kill_at) {
        SCOPED_TRACE(testing::Message() << old_size << " -> " << new_size << ", killed before write " << kill_at);
        fs::remove(drive.log_path);
        fs::remove(catalogue_sidecar_path(drive.log_path));
        fs::remove(pad_usage_memory_path().value());  // as on a computer that never saw the drive
        ASSERT_TRUE(reserve_otp_range(drive.log_path, drive.identity(), 10, kTestPadLen));
        if (old_size) {
          ASSERT_TRUE(save_vdir(drive.log_path, *key, dir_of(old_size)));
        }

        finished = save_killed_at(drive.log_path, *key, dir_of(new_size), kill_at);
        auto loaded = load_vdir(drive.log_path, key->key.span());
        ASSERT_TRUE(loaded) << loaded.error().text;
        const std::size_t n = loaded->vaults.size();
        if (finished)
          EXPECT_EQ(n, new_size);
        else
          EXPECT_TRUE(n == old_size || n == new_size) << n;

        // The reservations' counter is untouched, and the next change
        // starts from what the load showed.
        auto header = read_otpl_header_at(drive.log_path);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->used, 10u);
        VaultDirectory more = *loaded;
        more.vaults.push_back({99, "after", 1, 1, 1, 0, false, false, false});
        more.vault_count = static_cast<std::uint16_t>(more.vaults.size());
        ASSERT_TRUE(save_vdir(drive.log_path, *key, more));
        auto again = load_vdir(drive.log_path, key->key.span());
        ASSERT_TRUE(again) << again.error().text;
        EXPECT_EQ(again->vaults.size(), n + 1);
        EXPECT_FALSE(fs::exists(catalogue_sidecar_path(drive.log_path)));
      }
      EXPECT_GT(kill_at, 5);  // every write was killed once
    }
  }
}

}  // namespace
}  // namespace qs
