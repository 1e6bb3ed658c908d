// The updater against a loopback release server, with releases signed by
// the real minisign: a newer release is offered, installed into a copy of the
// program and relaunched; anything unverified installs nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "loopback_http_server.hpp"
#include "minisign_tool.hpp"
#include "platform/relaunch.hpp"
#include "shell/updater/updater.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// Each test works on its own copy of the program, with its own key and server. The release exists
// twice, as a file that minisign signs and as the bytes the server hands out, so a test can make
// the two differ by changing the route alone.
class UpdaterTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(QS_PROGRAM_PATH, program_);
    // Taken after the copy and before a test runs, so any later difference comes from the updater.
    original_ = identity(program_);
    // The new release: records the arguments it is started with.
    release_ = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "relaunched.txt").string() + "'\n";
    // The signature is made over this file and checked against the served bytes, so both must come
    // from the same string for an honest release to verify.
    write_text(dir_ / "release.bin", release_);
    server_.route("/release.bin", release_);
  }

  // The release's signature in base64, its trusted comment naming `signed_version`
  // as the release tooling writes it.
  std::string signature(const std::string& signed_version, const test::MinisignKey& key, bool legacy = false) {
    // This signs the file on disk, whatever the server's route currently returns.
    return test::base64_of(key.sign(dir_ / "release.bin", legacy, test::release_comment(signed_version)));
  }

  // A release description with this platform's download, signed by `key` as
  // `signed_version` (the described version when empty).
  std::string description(const std::string& version, const test::MinisignKey& key, bool legacy = false,
                          const std::string& signed_version = "") {
    nlohmann::json d = {{"version", version}, {"notes", "Fixes."}, {"pub_date", "2026-01-02T03:04:05Z"}};
    d["platforms"]["linux-x86_64"] = {
        {"url", server_.url("/release.bin")},
        {"signature", signature(signed_version.empty() ? version : signed_version, key, legacy)}};
    // An entry for another platform with an unusable signature. It must not disturb a check made
    // for linux-x86_64.
    d["platforms"]["windows-x86_64"] = {{"url", "https://example.test/x.msi"}, {"signature", "x"}};
    return d.dump();
  }

  // Every call builds a fresh updater, so nothing carries over between a check and an install
  // except the update passed in. The current version is fixed at 1.0.5, and the tests pick their
  // versions around it.
  Updater updater(std::vector<std::string> endpoints) {
    UpdaterConfig config;
    config.endpoints = std::move(endpoints);
    config.public_key = *parse_minisign_public_key(key_.public_setting());
    config.current_version = "1.0.5";
    config.executable = program_;
    return Updater(config);
  }

  // The file's inode and size: an install renames a new file over the
  // program, so anything that installed changes the inode.
  static std::pair<ino_t, off_t> identity(const fs::path& p) {
    // Zeroed first, so a program that has gone missing yields {0, 0} and compares unequal to the
    // original.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return {st.st_ino, st.st_size};
  }

  std::size_t files_in_bin() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()));
  }

  // `dir_` comes before `key_` and `program_` because their initialisers use it.
  test::TempDir dir_;
  test::MinisignKey key_{dir_.path(), "release"};
  test::LoopbackHttpServer server_;
  fs::path program_ = dir_ / "bin" / "quillstave";
  std::pair<ino_t, off_t> original_;
  std::string release_;
};

TEST_F(UpdaterTest, ANewerReleaseInstallsIntoTheProgramAndRelaunchesIt) {
  // Both signature kinds minisign can make have to go through the whole path.
  for (bool legacy : {false, true}) {
    server_.route("/latest.json", description("1.0.6", key_, legacy));
    auto checked = updater({server_.url("/latest.json")}).check();
    ASSERT_TRUE(checked) << checked.error();
    // The result has two layers: an error when the check failed, and an empty optional when it
    // worked but nothing newer exists. Both are tested before the update is reached.
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ((*checked)->version, "1.0.6");
    EXPECT_EQ((*checked)->notes, "Fixes.");
    EXPECT_EQ((*checked)->pub_date, "2026-01-02T03:04:05Z");
    EXPECT_EQ((*checked)->url, server_.url("/release.bin"));

    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    int finished = 0;
    // The first callback gets the announced total, the second the size of each piece, which is
    // summed here, and the third marks the end. A download in several pieces still has to add up
    // to the full size.
    UpdateProgress progress{[&](std::optional<std::uint64_t> n) { announced = n; },
                            [&](std::uint64_t n) { received += n; }, [&] { ++finished; }};
    auto installed = updater({server_.url("/latest.json")}).download_and_install(**checked, progress);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_text(program_), release_);
    // `announced` is an optional, so this also fails when no length was announced at all.
    EXPECT_EQ(announced, release_.size());
    EXPECT_EQ(received, release_.size());
    EXPECT_EQ(finished, 1);
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    // The new file needs its execute bits, or the relaunch below could not start it.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(files_in_bin(), 1u) << "a temporary file was left beside the program";
    // Puts the original program back. Otherwise the second round would find the release in place
    // even if its own install had done nothing.
    fs::copy_file(QS_PROGRAM_PATH, program_, fs::copy_options::overwrite_existing);
  }

  // The installed program starts again with the arguments of this start.
  server_.route("/latest.json", description("1.0.6", key_));
  auto update = updater({server_.url("/latest.json")}).check();
  ASSERT_TRUE(updater({server_.url("/latest.json")}).download_and_install(**update));
  // The first entry is the program's own name, which "$@" in the script leaves out.
  LaunchCommand launch{program_, {"quillstave", "--flag", "a b"}};
  ASSERT_TRUE(SpawnRelauncher().relaunch(launch));
  const fs::path marker = dir_ / "relaunched.txt";
  for (int i = 0; i < 200 && read_text(marker).size() < 12; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The script prints one argument per line, so "a b" on a single line shows that it was passed on
  // whole and not split at the space.
  EXPECT_EQ(read_text(marker), "--flag\na b\n");
}

TEST_F(UpdaterTest, AnEqualOrOlderVersionIsNotOffered) {
  // "1.0.5-rc.1" sorts below 1.0.5, and "1.0.5+build.7" counts as equal because build metadata has
  // no part in the order.
  for (const char* version : {"1.0.5", "1.0.4", "0.9.9", "1.0.5-rc.1", "1.0.5+build.7"}) {
    server_.route("/latest.json", description(version, key_));
    auto checked = updater({server_.url("/latest.json")}).check();
    // Having nothing newer is a successful check with an empty result, not an error.
    ASSERT_TRUE(checked) << version << ": " << checked.error();
    EXPECT_FALSE(checked->has_value()) << version;
  }
  // A pre-release is offered when its numbers are higher: 1.0.6-beta.1 is below 1.0.6 but above
  // 1.0.5.
  server_.route("/latest.json", description("1.0.6-beta.1", key_));
  EXPECT_TRUE(updater({server_.url("/latest.json")}).check()->has_value());
  // A check reads the description only; the download itself waits for the install.
  EXPECT_EQ(server_.requests("/release.bin"), 0);
}

TEST_F(UpdaterTest, ABadSignatureAnotherKeyOrATamperedDownloadInstallsNothing) {
  test::MinisignKey other(dir_.path(), "other");
  struct Case {
    std::string name;
    std::string signature;
    std::string served;
  };
  const std::string good = signature("1.0.6", key_);
  std::string tampered = release_;
  // Swaps the final newline for another character. The length stays the same, so comparing sizes
  // could not catch it.
  tampered.back() = '#';
  const std::vector<Case> cases = {
      {"another key", signature("1.0.6", other), release_},
      {"tampered download", good, tampered},
      {"truncated download", good, release_.substr(0, release_.size() - 1)},
      {"malformed signature", "bm90IGEgc2lnbmF0dXJl", release_},
      {"no signature", "", release_},
  };
  for (const auto& c : cases) {
    server_.route("/release.bin", c.served);
    // The update is built by hand and skips `check()`, so the install has to do its own
    // verification.
    AvailableUpdate update{"1.0.6", std::nullopt, std::nullopt, server_.url("/release.bin"), c.signature};
    auto installed = updater({server_.url("/latest.json")}).download_and_install(update);
    EXPECT_FALSE(installed) << c.name;
    EXPECT_EQ(identity(program_), original_) << c.name;
    EXPECT_EQ(files_in_bin(), 1u) << c.name;
  }
  // A signature that can't be read, or is another key's, stops before anything is downloaded.
  EXPECT_EQ(server_.requests("/release.bin"), 2);
}

// A replayed or forged description may announce any version and point at any
// signed build: the version the release tooling signed is the one that counts.
TEST_F(UpdaterTest, ADownloadSignedAsAnotherOrAnOlderVersionIsRefusedBeforeAnythingIsFetched) {
  struct Case {
    std::string described;
    std::string signed_as;  // the trusted comment
    std::string why;        // in the refusal's text
  };
  // The signed version may be older, newer, a pre-release or another build of the described one;
  // all are refused, since only an exact match counts. The last two comments are not in the
  // release form, "version: 1.0.6" because it lacks the file part.
  const std::vector<Case> cases = {
      {"1.0.6", test::release_comment("1.0.4"), "signed as version 1.0.4"},
      {"9.9.9", test::release_comment("1.0.4"), "signed as version 1.0.4"},
      {"1.0.6", test::release_comment("1.0.7"), "signed as version 1.0.7"},
      {"1.0.6", test::release_comment("1.0.6-rc.1"), "signed as version 1.0.6-rc.1"},
      {"1.0.6", test::release_comment("1.0.6+other"), "signed as version 1.0.6+other"},
      {"1.0.6", "timestamp:1 file:quillstave", "names no release version"},
      {"1.0.6", "version: 1.0.6", "names no release version"},
  };
  for (const auto& c : cases) {
    // Built here and not with `description()`, which can only sign a well-formed release comment,
    // while some cases need free text.
    nlohmann::json d = {{"version", c.described}};
    d["platforms"]["linux-x86_64"] = {
        {"url", server_.url("/release.bin")},
        {"signature", test::base64_of(key_.sign(dir_ / "release.bin", false, c.signed_as))}};
    server_.route("/latest.json", d.dump());
    // Not offered: the check says why.
    auto checked = updater({server_.url("/latest.json")}).check();
    // There is no second endpoint to fall back on, so this endpoint's reason must reach the
    // caller.
    ASSERT_FALSE(checked) << c.signed_as;
    EXPECT_NE(checked.error().find(c.why), std::string::npos) << checked.error();
    // Nor installed when handed over as it was described.
    AvailableUpdate update{c.described, std::nullopt, std::nullopt, server_.url("/release.bin"),
                           d["platforms"]["linux-x86_64"]["signature"]};
    auto installed = updater({server_.url("/latest.json")}).download_and_install(update);
    ASSERT_FALSE(installed) << c.signed_as;
    EXPECT_NE(installed.error().find(c.why), std::string::npos) << installed.error();
    EXPECT_EQ(identity(program_), original_) << c.signed_as;
    EXPECT_EQ(files_in_bin(), 1u) << c.signed_as;
  }
  // A release signed as what it is, but no newer than this program: never installed.
  for (const char* old : {"1.0.5", "1.0.4"}) {
    // Described and signed version agree here, which leaves the comparison with the current 1.0.5
    // as the only ground for refusal.
    AvailableUpdate update{old, std::nullopt, std::nullopt, server_.url("/release.bin"), signature(old, key_)};
    auto installed = updater({server_.url("/latest.json")}).download_and_install(update);
    ASSERT_FALSE(installed) << old;
    EXPECT_NE(installed.error().find("not newer than"), std::string::npos) << installed.error();
    EXPECT_EQ(identity(program_), original_) << old;
  }
  // The version stands in the signature's trusted comment, so all of these cases can be decided
  // without the file.
  EXPECT_EQ(server_.requests("/release.bin"), 0);
}

TEST_F(UpdaterTest, ADescriptionWhoseSignatureDoesNotBindItsVersionGivesWayToTheNextEndpoint) {
  // Described as 1.0.9 but signed as 1.0.4, with the right key. It announces more than the honest
  // 1.0.7, so getting 1.0.7 below shows that this endpoint was passed over and not merely
  // outranked.
  server_.route("/replayed.json", description("1.0.9", key_, false, "1.0.4"));
  server_.route("/latest.json", description("1.0.7", key_));
  auto checked = updater({server_.url("/replayed.json"), server_.url("/latest.json")}).check();
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->version, "1.0.7");
}

TEST_F(UpdaterTest, TheNextEndpointIsUsedWhenOneIsDownOrAnswersBadly) {
  server_.route("/latest.json", description("1.0.7", key_));
  // Valid JSON, but the version is a number where a string is needed.
  server_.route("/broken.json", "{\"version\": 7}");
  server_.route("/error.json", "", 500);
  // Nothing listens there: the port of a server that has stopped.
  std::string down;
  {
    // The address is taken while the server runs. The server is destroyed at the end of this
    // block, and the address outlives it.
    test::LoopbackHttpServer gone;
    down = gone.url("/latest.json");
  }
  // The working endpoint comes last, so a failed connection, an error status and a bad description
  // must each be passed over to reach it.
  auto checked =
      updater({down, server_.url("/error.json"), server_.url("/broken.json"), server_.url("/latest.json")}).check();
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_TRUE(checked->has_value());
  EXPECT_EQ((*checked)->version, "1.0.7");

  // With no endpoint left the check fails, and the text must carry the status of the last one
  // tried.
  auto none = updater({down, server_.url("/error.json")}).check();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("HTTP status 500"), std::string::npos) << none.error();
}

TEST_F(UpdaterTest, OnlyHttpsOrLoopbackHttpIsFetched) {
  // The function returns something that tests true when it refuses an address, so accepted ones
  // are expected to be false.
  for (std::string_view ok : {"https://example.test/latest.json", "http://127.0.0.1:9/x", "http://localhost:9/x",
                              "http://127.1.2.3/x", "http://[::1]:9/x"})
    EXPECT_FALSE(refuse_update_url(ok)) << ok;
  for (std::string_view refused : {"http://example.test/latest.json", "http://127.0.0.1.example.test/x",
                                   "ftp://127.0.0.1/x", "file:///etc/passwd", "not an address", "http://10.0.0.1/x"})
    EXPECT_TRUE(refuse_update_url(refused)) << refused;
  // TLS to a server that speaks plain HTTP fails; nothing falls back to http.
  server_.route("/latest.json", description("1.0.6", key_));
  const std::string https =
      "https://127.0.0.1:" + server_.url("").substr(std::string("http://127.0.0.1:").size()) + "/latest.json";
  // A newer, correctly signed release is waiting at the same port over plain HTTP, so a silent
  // fallback would make this check succeed.
  EXPECT_FALSE(updater({https}).check());
}

TEST(UpdateVersions, VersionsAreOrderedAsSemanticVersions) {
  // Neighbours are compared, so each pair tests a rule: "beta.2" before "beta.11" and 1.0.5 before
  // 1.0.10 need numeric comparison, and "alpha.1" before "alpha.beta" puts numbers below words.
  const std::vector<std::string> ascending = {
      "0.9.9",      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1", "1.0.0",       "1.0.5",         "1.0.10",           "1.2.0",      "10.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
    EXPECT_LT(compare_versions(*parse_version(ascending[i]), *parse_version(ascending[i + 1])), 0)
        << ascending[i] << " < " << ascending[i + 1];
  // Equal in order although the texts differ, which is why a signed version can't be matched to a
  // described one by this comparison alone.
  EXPECT_EQ(compare_versions(*parse_version("1.0.5+a"), *parse_version("1.0.5+b")), 0);
  // Leading zeros are refused in the numbers and in a numeric pre-release part, and so is a
  // pre-release that is empty after its dash.
  for (std::string_view bad : {"1.0", "v1.0.5", "1.0.5.1", "01.0.5", "1.0.5-", "1.0.5-01", "1..5", "", "1.0.x"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateDescriptions, AReleaseWithoutThisPlatformHasNoDownload) {
  auto none = parse_release_description(
      R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "linux-x86_64");
  // A release for other platforms only is a valid description. It parses, and the empty url tells
  // the caller that there is nothing to download.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->url);
  EXPECT_FALSE(parse_release_description(R"({"version":"2.0"})", "linux-x86_64"));
  // An entry for this platform without a signature makes the whole description fail, so it can't
  // pass for a download or for an absent platform.
  EXPECT_FALSE(
      parse_release_description(R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"u"}}})", "linux-x86_64"));
  EXPECT_FALSE(parse_release_description("[]", "linux-x86_64"));
}

}  // namespace
}  // namespace qs
