/*
 * Checks how the demo configuration is loaded from and saved to demo.json. Loading has three
 * outcomes: defaults when nothing is there, defaults with a warning on stderr when the content
 * cannot be used, and an error when the file cannot be read. Saving writes demo.json.tmp and
 * renames it over the real file, so several tests block one of those steps and compare the
 * message. The fixture points QUILLSTAVE_DEMO_ROOT at a fresh folder that does not exist until a
 * test or a save creates it.
 */
#include "demo_mode/demo_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "demo_mode/demo_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using DemoConfigTest = test::DemoRootTest;

TEST_F(DemoConfigTest, AbsentFileOrFolderAndEmptyObjectGiveTheDefaults) {
  // Comparing the result with a plain DemoConfig also requires success, since an error equals no
  // value.
  EXPECT_EQ(load_demo_config(), DemoConfig{});  // no folder yet
  fs::create_directories(root());
  EXPECT_EQ(load_demo_config(), DemoConfig{});  // no file
  test::write_text(config_path(), "{}");
  auto c = load_demo_config();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, DemoConfig{});
  EXPECT_EQ(c->key_name, "DEMO0001");
  EXPECT_EQ(c->dongle_name, "DEMO0001");
  EXPECT_FALSE(c->enabled);
}

// Order of the fields does not matter, unknown ones are ignored, and names that are empty or only
// white space fall back to the default. The vault id is the largest 64-bit value, which a detour
// through a double would round. The uid text is kept as written, so its form is not checked on
// loading.
TEST_F(DemoConfigTest, ReadsFieldsAndDefaultsBlankNames) {
  fs::create_directories(root());
  test::write_text(config_path(),
                   R"({"dongle_name": " \t", "vault_id": 18446744073709551615, "enabled": true,
                       "key_name": "", "key_uid_hex": "0xABC", "extra": [1]})");
  auto c = load_demo_config();
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->key_uid_hex, "0xABC");
  EXPECT_EQ(c->vault_id, UINT64_MAX);
  EXPECT_EQ(c->key_name, "DEMO0001");
  EXPECT_EQ(c->dongle_name, "DEMO0001");
}

TEST_F(DemoConfigTest, UnparseableFileWarnsAndCountsAsDisabled) {
  fs::create_directories(root());
  const std::string path = config_path().string();
  struct Case {
    std::string_view text;
    // Only the start is compared, because the JSON parser's own message goes on with details after
    // its id.
    std::string_view why;  // the reason in brackets begins so
  };
  const Case cases[] = {
      {"{\"enabled\": tru", "[json.exception.parse_error.101]"},
      {"not json", "[json.exception.parse_error.101]"},
      {"[true]", "expected a JSON object, found array"},
      {R"({"enabled": "yes"})", "field 'enabled': expected a boolean, found string"},
      {R"({"enabled": true, "vault_id": -1})", "field 'vault_id': expected an unsigned 64-bit integer, found number"},
      {R"({"enabled": true, "key_name": 5})", "field 'key_name': expected a string, found number"},
  };
  for (const auto& c : cases) {
    test::write_text(config_path(), c.text);
    // Capturing starts after the file is written and ends right after the load, so err holds only
    // what loading printed.
    testing::internal::CaptureStderr();
    auto loaded = load_demo_config();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
    // A bad field discards the whole file: "enabled": true beside a negative vault_id still loads
    // as disabled.
    EXPECT_EQ(*loaded, DemoConfig{}) << c.text;
    const std::string lead = "[load_demo_config] warn: '" + path + "' is unparseable (";
    EXPECT_TRUE(err.starts_with(lead + std::string(c.why))) << err;
    EXPECT_TRUE(err.ends_with("), treating as disabled\n")) << err;
    // The warning stays on one line, whatever the parser's message contains.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST_F(DemoConfigTest, ReadFailuresOtherThanAbsentAreReported) {
  fs::create_directories(root());
  const std::string path = config_path().string();
  // A folder in the file's place: not absent, so not the defaults.
  fs::create_directory(config_path());
  EXPECT_EQ(load_demo_config().error(), "read demo config '" + path + "': Is a directory");
  fs::remove(config_path());
  // A link is not followed.
  test::write_text(root() / "elsewhere.json", R"({"enabled": true})");
  fs::create_symlink(root() / "elsewhere.json", config_path());
  // This is the system's text for ELOOP, reported here for a single link and not a cycle.
  EXPECT_EQ(load_demo_config().error(), "read demo config '" + path + "': Too many levels of symbolic links");
  fs::remove(config_path());
  // The byte 0xff never occurs in UTF-8. That counts as a failed read and so gives an error,
  // unlike bad JSON, which only warns.
  test::write_text(config_path(), "{\"key_name\": \"\xff\"}");
  EXPECT_EQ(load_demo_config().error(), "read demo config '" + path + "': stream did not contain valid UTF-8");
}

// Save has to create the folder itself here, since the test does not.
TEST_F(DemoConfigTest, SaveWritesPrettyPrivateJsonInFieldOrder) {
  DemoConfig c;
  c.enabled = true;
  c.key_uid_hex = "00112233445566778899aabbccddeeff";
  c.vault_id = 18446744073709551615u;
  c.key_name = "DEMO0001";
  c.dongle_name = "LOCALPAD";
  ASSERT_TRUE(save_demo_config(c));
  EXPECT_EQ(test::read_text(config_path()),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"key_uid_hex\": \"00112233445566778899aabbccddeeff\",\n"
            "  \"vault_id\": 18446744073709551615,\n"
            "  \"key_name\": \"DEMO0001\",\n"
            "  \"dongle_name\": \"LOCALPAD\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(root() / "demo.json.tmp"));
  EXPECT_EQ(load_demo_config(), c);
  EXPECT_EQ(to_json(c).dump(), R"({"enabled":true,"key_uid_hex":"00112233445566778899aabbccddeeff",)"
                               R"("vault_id":18446744073709551615,"key_name":"DEMO0001","dongle_name":"LOCALPAD"})");
}

TEST_F(DemoConfigTest, SaveReplacesALeftoverTemporaryAndReportsEachStep) {
  fs::create_directories(root());
  test::write_text(root() / "demo.json.tmp", "half a configuration");
  ASSERT_TRUE(save_demo_config(DemoConfig{}));
  EXPECT_EQ(load_demo_config(), DemoConfig{});
  EXPECT_FALSE(fs::exists(root() / "demo.json.tmp"));

  DemoConfig bad;
  // A string that is not UTF-8 makes the JSON library throw while writing; save turns that into an
  // error result.
  bad.key_name = "\xff";
  EXPECT_TRUE(save_demo_config(bad).error().starts_with("serialize demo config: [json.exception.type_error.316]"));

  // A folder that is not empty cannot be cleared away like the leftover file above, so the
  // temporary cannot be written.
  fs::create_directories(root() / "demo.json.tmp" / "x");
  EXPECT_EQ(save_demo_config(DemoConfig{}).error(),
            "write demo config tmp '" + (root() / "demo.json.tmp").string() + "': Is a directory");
  fs::remove_all(root() / "demo.json.tmp");

  // demo.json as a non-empty folder: the rename fails and the old state stays.
  fs::remove(config_path());
  // With the temporary's path free again, the save gets as far as the rename, which cannot put a
  // file over a folder.
  fs::create_directories(config_path() / "x");
  EXPECT_EQ(save_demo_config(DemoConfig{}).error(),
            "rename demo config '" + config_path().string() + "': Is a directory");
}

TEST(DemoConfigFolder, SaveRefusesALinkedFolder) {
  test::TempDir tmp;
  fs::create_directory(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "demo");
  // Uses its own folder and variable, because the root itself must be a link here. Declared after
  // tmp, env restores the old value before the folder is removed.
  test::ScopedEnv env("QUILLSTAVE_DEMO_ROOT", (tmp / "demo").string());
  EXPECT_EQ(
      save_demo_config(DemoConfig{}).error(),
      "create demo dir '" + (tmp / "demo").string() + "': the local pad folder is a symbolic link; refusing to use it");
  // Loading refuses the link as well, even though the folder behind it is empty and would
  // otherwise count as an absent file.
  EXPECT_EQ(load_demo_config().error(), "read demo config '" + (tmp / "demo" / "demo.json").string() +
                                            "': the local pad folder is a symbolic link; refusing to use it");
  EXPECT_TRUE(fs::is_empty(tmp / "real"));
}

}  // namespace
}  // namespace qs
