// An edit session through the real command runner, whose opener
// (QUILLSTAVE_TEST_OPENER=record) opens nothing: start, a save into the
// working copy, its write-back seen as an "edit-log" event and in
// list_edit_sessions, stop, then the file decrypted out of the vault.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/runner_fixture.hpp"
#include "vault_ops/edit/edit_session_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::InvokeJson;
using test::InvokeResult;

// Set before the runner starts (the first base is made first), so the runner
// inherits it.
struct RecordOpenerEnv {
  RecordOpenerEnv() { ::setenv("QUILLSTAVE_TEST_OPENER", "record", 1); }
  ~RecordOpenerEnv() { ::unsetenv("QUILLSTAVE_TEST_OPENER"); }
};

class EditSessionRunner : private RecordOpenerEnv, public test::RunnerTest {
 protected:
  EditSessionRunner() : RunnerTest({"usb"}) {}

  // Every "edit-log" line the runner sent so far.
  std::vector<std::string> log_lines;
  InvokeResult logged_call(std::string_view cmd, const InvokeJson& args = InvokeJson::object()) {
    InvokeResult r = call(cmd, args);
    for (const auto& e : r.events)
      if (e.name == "edit-log") log_lines.push_back(e.payload["line"].get<std::string>());
    return r;
  }
  bool logged(std::string_view prefix) const {
    for (const auto& l : log_lines)
      if (l.starts_with(prefix)) return true;
    return false;
  }
};

TEST_F(EditSessionRunner, StartSaveWriteBackStopAndDecrypt) {
  fs::create_directories(volume("usb"));
  const fs::path key_path = volume("usb") / ".USBKEY01.dat";
  const test::TestKeyFile key = test::write_key_file(key_path, {});
  const auto keys = IntegrityKeys::derive(key.tail());
  ASSERT_TRUE(keys);
  ASSERT_TRUE(call("dongle_scan_now").ok);
  const fs::path a = location("a"), b = location("b");
  InvokeJson locs = InvokeJson::array();
  for (const fs::path& l : {a, b})
    locs.push_back({{"kind", 0}, {"locator", l.string()}, {"display_name", "x"}, {"active", true}});
  InvokeResult created = call("create_vault_cmd", {{"req", {{"name", "v"}, {"locations", locs}}}});
  ASSERT_TRUE(created.ok) << created.err.value_or("");
  const std::uint64_t vault = (*created.ok)["vault_id"].get<std::uint64_t>();
  test::seal_vault_file(key_path, **keys, {a, b}, vault, 0x4242, 0x10, "letter.odt", test::bytes_of("Dear all,"));
  const InvokeJson id = {{"vaultId", vault}, {"fileObjectIdHex", "4242"}};

  InvokeResult started = logged_call("start_edit_session", id);
  ASSERT_TRUE(started.ok) << started.err.value_or("");
  const fs::path working = (*started.ok)["working_path"].get<std::string>();
  EXPECT_EQ(test::slurp(working), test::bytes_of("Dear all,"));
  EXPECT_TRUE(logged("EDIT_SESSION_OPENED ")) << "the trace comes as events, never on the answers' stream";

  test::save_as(working, "Dear all, the meeting moves to Friday.");
  // The watcher writes the save back after its quiet time: poll the list.
  ASSERT_TRUE(test::eventually([&] {
    InvokeResult list = logged_call("list_edit_sessions");
    return list.ok && list.ok->size() == 1 && !(*list.ok)[0]["last_sync_unix"].is_null();
  })) << ::testing::PrintToString(log_lines);
  EXPECT_TRUE(logged(fmt::format("EDIT_WATCH_SYNC_OK vault_id={:016x} file_id=0000000000004242 ts=", vault)));
  EXPECT_EQ((*logged_call("list_edit_sessions").ok)[0]["status"], "opened");

  InvokeResult stopped = logged_call("stop_edit_session", id);
  ASSERT_TRUE(stopped.ok) << stopped.err.value_or("");
  EXPECT_TRUE(logged("EDIT_SESSION_CLEANED "));
  EXPECT_FALSE(fs::exists(working.parent_path()));
  EXPECT_EQ(*logged_call("list_edit_sessions").ok, InvokeJson::array());

  for (const fs::path& loc : {a, b}) {
    auto content = test::open_vault_file(key_path, **keys, loc, vault, 0x4242);
    ASSERT_TRUE(content) << loc;
    EXPECT_EQ(*content, test::bytes_of("Dear all, the meeting moves to Friday."));
  }
  // And decrypted out of the vault by the command, checked across both locations.
  const fs::path out = location("out");
  InvokeResult decrypted =
      call("decrypt_vault_objects", {{"vaultId", vault}, {"fileObjectIdsHex", {"4242"}}, {"destPath", out.string()}});
  ASSERT_TRUE(decrypted.ok) << decrypted.err.value_or("");
  ASSERT_EQ(decrypted.ok->size(), 1u);
  EXPECT_EQ((*decrypted.ok)[0]["ok"], true) << decrypted.ok->dump();
  EXPECT_EQ(test::slurp(out / "letter.odt"), test::bytes_of("Dear all, the meeting moves to Friday."));
  EXPECT_EQ(runner_.finish(), 0);
}

TEST_F(EditSessionRunner, TheRunnerPurgesTheFoldersAnEarlierRunLeftAtItsStart) {
  // A session folder left by an earlier run is purged when the runner starts.
  const fs::path root = std::getenv("QUILLSTAVE_EDIT_SESSIONS_ROOT");
  const fs::path stale = root / "0000000000000001/0000000000000002/sess-1-00000000";
  fs::create_directories(stale);
  test::spit(stale / "work-00000000.txt", test::bytes_of("unsynced"));
  test::InvokeClient second({{"QUILLSTAVE_TEST_VOLUMES", ""}, {"QUILLSTAVE_SECRET_STORE", "file"}});
  EXPECT_TRUE(second.call("list_edit_sessions").ok);
  EXPECT_FALSE(fs::exists(root / "0000000000000001"));
  EXPECT_EQ(second.finish(), 0);
}

}  // namespace
}  // namespace qs
