// dongle_scan_now and enable_demo_mode_cmd through the real command runner,
// with folders as volumes (QUILLSTAVE_TEST_VOLUMES).
#include <gtest/gtest.h>

#include "drive_fixture.hpp"
#include "support/invoke_client.hpp"

namespace qs {
namespace {

using test::event_names;

namespace fs = std::filesystem;
using test::InvokeClient;
using test::InvokeResult;

TEST(DongleCommands, ScanNowListsTheKeyDrivesOfTheTestVolumes) {
  test::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "empty");
  test::write_plain_key_file(dir / "a" / ".USBKEY01.dat", test::uid_of(0xAB));
  // The folder without a key file is listed first, so the scan has to pass over it and still reach
  // the key drive behind it.
  InvokeClient runner({{"QUILLSTAVE_TEST_VOLUMES", (dir / "empty").string() + ":" + (dir / "a").string()}});

  InvokeResult first = runner.call("dongle_scan_now");
  ASSERT_TRUE(first.ok) << first.err.value_or("");
  EXPECT_TRUE(first.ok->is_null());
  // The new record is announced by itself before the whole list is sent, and both events come from
  // the one call.
  ASSERT_EQ(event_names(first), (std::vector<std::string>{"dongle:added", "dongle:list"}));
  const std::string a = (dir / "a").string();
  // The uid is the byte 0xAB sixteen times, giving 32 hex digits: upper case in the log's file
  // name, lower case in key_uid_hex. The label "a" is the folder's own name, and what a folder
  // volume cannot tell is null.
  const std::string info =
      R"({"mount_point":")" + a + R"(","key_path":")" + a + R"(/.USBKEY01.dat","log_path":")" + a +
      R"(/.ABABABABABABABABABABABABABABABAB.otpl","log_present":false,"key_uid_hex":"abababababababababababababababab",)"
      R"("role":"MASTER","pad_bytes":256,"key_len":256,"dongle_name":"LOCALPAD","dongle_name_hex":"4c4f43414c504144",)"
      R"("key_name":"DEMO0001","is_demo":false,"drive_label":"a","drive_capacity":null,"drive_filesystem":null})";
  EXPECT_EQ(first.events[0].payload.dump(), info);
  EXPECT_EQ(first.events[1].payload.dump(), "[" + info + "]");

  // The runner keeps its list between calls, so a second scan finds nothing new and sends the list
  // without a further dongle:added.
  InvokeResult again = runner.call("dongle_scan_now");
  EXPECT_EQ(event_names(again), (std::vector<std::string>{"dongle:list"}));
  EXPECT_EQ(runner.finish(), 0);
}

TEST(DongleCommands, EnableDemoModePutsTheLocalPadIntoAnEmptyList) {
  test::TempDir dir;
  // The folder is named here but not created. The pad's mount_point is later compared with this
  // same path.
  const fs::path demo = dir / "demo";
  InvokeClient runner(
      {{"QUILLSTAVE_TEST_VOLUMES", ""}, {"QUILLSTAVE_DEMO_ROOT", demo.string()}, {"QUILLSTAVE_SECRET_STORE", "file"}});
  EXPECT_EQ(event_names(runner.call("dongle_scan_now")), (std::vector<std::string>{"dongle:list"}));

  InvokeResult enabled = runner.call("enable_demo_mode_cmd");
  ASSERT_TRUE(enabled.ok) << enabled.err.value_or("");
  const auto& config = *enabled.ok;
  // The uid is not known in advance, so it is taken from the reply and then built into the
  // expected text. Its 32 digits stand for 16 bytes.
  const std::string uid = config["key_uid_hex"].get<std::string>();
  EXPECT_EQ(uid.size(), 32u);
  EXPECT_EQ(config.dump(), R"({"enabled":true,"key_uid_hex":")" + uid +
                               R"(","vault_id":0,"key_name":"DEMO0001","dongle_name":"DEMO0001"})");
  ASSERT_EQ(event_names(enabled), (std::vector<std::string>{"dongle:added", "dongle:list"}));
  const auto& pad = enabled.events[0].payload;
  // The announced drive and the returned configuration must name the same pad.
  EXPECT_EQ(pad["key_uid_hex"], uid);
  EXPECT_EQ(pad["is_demo"], true);
  EXPECT_EQ(pad["mount_point"], demo.string());

  // It stays in the list of later scans while no key drive is found.
  InvokeResult scan = runner.call("dongle_scan_now");
  // The pad is already listed, so this scan must not announce it as added again.
  ASSERT_EQ(event_names(scan), (std::vector<std::string>{"dongle:list"}));
  ASSERT_EQ(scan.events[0].payload.size(), 1u);
  EXPECT_EQ(scan.events[0].payload[0]["is_demo"], true);
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
}  // namespace qs
