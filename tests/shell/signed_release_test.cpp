// The version a release's signature names: the trusted comment's one form,
// read back exactly, and the checks a download's signature passes before
// anything is fetched, with signatures made by the real minisign.
#include <gtest/gtest.h>

#include "minisign_tool.hpp"
#include "shell/updater/signed_release.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

TEST(ReleaseComments, OnlyTheToolingsFormNamesAVersion) {
  // The third sample becomes "version: 10.0.0 file: file: x". The reader has to split at the first
  // " file: ", since splitting at the last would give the version "10.0.0 file:" and the name "x".
  for (const SignedRelease& r : {SignedRelease{"1.2.3", "quillstave"}, SignedRelease{"1.0.6-rc.1+b.7", "q 1.0.6.bin"},
                                 SignedRelease{"10.0.0", "file: x"}}) {
    const std::string comment = release_trusted_comment(r);
    // A round trip alone would still pass if writer and reader changed their form together, so the
    // text is also compared with the helper's, which the signatures below are made with.
    EXPECT_EQ(comment, test::release_comment(r.version, r.file_name));
    EXPECT_EQ(read_release_comment(comment), r) << comment;
  }
  // Each text misses the form by one thing, such as no file name, a two-part version, a "v", a
  // capital, a doubled space or a tab. Nothing is trimmed or normalised before the comparison.
  for (std::string_view refused :
       {"", "timestamp:1797522947\tfile:quillstave\thashed", "timestamp:1 file:quillstave", "version: 1.2.3",
        "version: 1.2.3 file: ", "version:1.2.3 file: q", "version: 1.2 file: q", "version: v1.2.3 file: q",
        "Version: 1.2.3 file: q", " version: 1.2.3 file: q", "version: 1.2.3  file: q", "version: 1.2.3\tfile: q",
        "file: q version: 1.2.3"})
    EXPECT_FALSE(read_release_comment(refused)) << refused;
}

class ReleaseSignatureTest : public testing::Test {
 protected:
  void SetUp() override { test::write_text(file_, "#!/bin/sh\necho release\n"); }
  // The key is a parameter so that a test can sign with a key other than the one `public_key()`
  // returns.
  std::string signed_as(const std::string& comment, const test::MinisignKey& key) {
    return test::base64_of(key.sign(file_, false, comment));
  }
  MinisignPublicKey public_key() { return *parse_minisign_public_key(key_.public_setting()); }

  // `dir_` has to stay declared first: members are initialised in order of declaration, and both
  // `key_` and `file_` are built from it.
  test::TempDir dir_;
  test::MinisignKey key_{dir_.path(), "release"};
  std::filesystem::path file_ = dir_ / "quillstave";
};

TEST_F(ReleaseSignatureTest, ASignatureBindsExactlyTheDescribedNewerVersion) {
  auto bound = check_release_signature(public_key(), signed_as(test::release_comment("1.0.6"), key_), "1.0.6", "1.0.5");
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_EQ(bound->trusted_comment, "version: 1.0.6 file: quillstave");

  test::MinisignKey other(dir_.path(), "other");
  struct Case {
    std::string signature;
    std::string described;
    std::string current;
    std::string why;
  };
  // Each row breaks one condition and leaves the others met. "1.0.6+b2" against "1.0.6+b1" shows
  // that the described version must match exactly, as the two are equal in version order. In the
  // last row the release is good and this program's own version is unreadable.
  const std::vector<Case> refused = {
      {signed_as(test::release_comment("1.0.4"), key_), "1.0.6", "1.0.5",
       "described as version 1.0.6 but signed as version 1.0.4"},
      {signed_as(test::release_comment("1.0.6+b2"), key_), "1.0.6+b1", "1.0.5", "signed as version 1.0.6+b2"},
      {signed_as(test::release_comment("1.0.5"), key_), "1.0.5", "1.0.5",
       "version 1.0.5 is not newer than this program's 1.0.5"},
      {signed_as(test::release_comment("1.0.5-rc.1"), key_), "1.0.5-rc.1", "1.0.5", "is not newer"},
      {signed_as("timestamp:1 file:quillstave", key_), "1.0.6", "1.0.5",
       "names no release version (its trusted comment is 'timestamp:1 file:quillstave'"},
      {signed_as(test::release_comment("1.0.6"), other), "1.0.6", "1.0.5", "made with another key"},
      {"not a signature", "1.0.6", "1.0.5", "update signature: not a minisign signature"},
      {signed_as(test::release_comment("1.0.6"), key_), "1.0.6", "1.0", "this program's version '1.0'"},
  };
  for (const auto& c : refused) {
    auto r = check_release_signature(public_key(), c.signature, c.described, c.current);
    ASSERT_FALSE(r) << c.why;
    EXPECT_NE(r.error().find(c.why), std::string::npos) << r.error();
  }

  // An older build's signature with its trusted comment rewritten to a newer version.
  std::string forged = key_.sign(file_, false, test::release_comment("1.0.4"));
  const std::string line = "trusted comment: " + test::release_comment("1.0.4");
  // The described version 1.0.9 equals the rewritten comment and is newer than 1.0.5, so both
  // version checks would pass. Only the signature over the trusted comment is left to refuse it.
  forged.replace(forged.find(line), line.size(), "trusted comment: " + test::release_comment("1.0.9"));
  // The forged text goes in as plain text, not in base64, and still has to be read as a signature
  // for this error to come up.
  auto r = check_release_signature(public_key(), forged, "1.0.9", "1.0.5");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("the trusted comment's signature does not match"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace qs
