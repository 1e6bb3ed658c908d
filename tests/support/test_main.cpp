// Entry point of the test binary: every test process gets a private HOME and
// private XDG folders, so no test can read or change the user's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/local_pad_len.hpp"
#include "support/temp_dir.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qs::test::TempDir home("qs-home-");
  const std::string h = home.path().string();
  std::filesystem::create_directories(home.path() / ".local/share");
  std::filesystem::create_directories(home.path() / ".config");
  std::filesystem::create_directories(home.path() / ".cache");
  std::filesystem::create_directories(home.path() / "runtime");
  std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
  setenv("HOME", h.c_str(), 1);
  setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (h + "/.cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (h + "/.local/state").c_str(), 1);
  // Variables that point the program at folders of its own; a test sets them itself.
  for (const char* v :
       {"QUILLSTAVE_DEMO_ROOT", "QUILLSTAVE_EDIT_SESSIONS_ROOT", "LOCALAPPDATA", "PROGRAMDATA",
        "QUILLSTAVE_TEST_VOLUMES", "QUILLSTAVE_SECRET_STORE", "ORVUNE_API_URL", "QUILLSTAVE_TEST_ACCOUNT_DEADLINE_MS",
        "QUILLSTAVE_TEST_ACCOUNT_CA_FILE", "QUILLSTAVE_TEST_DIALOGS", "QUILLSTAVE_TEST_OPENER"})
    unsetenv(v);
  // Every process (and every runner it starts) purges its edit-sessions root
  // at start-up: each test process gets one of its own, never the user's.
  setenv("QUILLSTAVE_EDIT_SESSIONS_ROOT", (h + "/edit-sessions").c_str(), 1);
  // Small local pads in this process and in every runner it starts.
  qs::test::LocalPadLenScope small_local_pads(qs::test::kTestLocalPadLen);
  return RUN_ALL_TESTS();
}
