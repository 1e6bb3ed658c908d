// minisign signatures made by the real minisign program: both forms verify,
// and every kind of tampering or a foreign key is refused.
#include <gtest/gtest.h>

#include <span>

#include "minisign_tool.hpp"
#include "shell/updater/minisign.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

using test::MinisignKey;

// This is a view, not a copy: the string must outlive the span. A temporary such as content_ +
// "\n" lasts until the end of the full expression, which covers the verify call.
std::span<const std::uint8_t> text_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The line `index` of a text replaced.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  // Split at newlines, swap one line, counted from zero, and join again with a newline after each.
  // An index past the end throws from at().
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class MinisignTest : public testing::Test {
 protected:
  // Members are built in this order, and both the key and the file path need the directory, so it
  // has to come first.
  test::TempDir dir_;
  MinisignKey key_{dir_.path(), "release"};
  std::string content_ = "#!/bin/sh\necho new release\n";
  std::filesystem::path file_ = dir_ / "quillstave";

  // The signing program reads the file from disk while the tests verify content_ in memory, so
  // both must hold the same bytes.
  void SetUp() override { test::write_text(file_, content_); }
  MinisignPublicKey public_key() { return *parse_minisign_public_key(key_.public_setting()); }
};

TEST_F(MinisignTest, PrehashedAndLegacySignaturesOfTheExactBytesVerify) {
  // Each pass signs the same file in one of the two forms; the parser must tell from the signature
  // itself which it is.
  for (bool legacy : {false, true}) {
    auto signature = parse_minisign_signature(key_.sign(file_, legacy));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "timestamp:1 file:quillstave");
    EXPECT_TRUE(verify_minisign(public_key(), *signature, text_span(content_)));
    // The same signature in base64, as a release description carries it.
    auto from_base64 = parse_minisign_signature(test::base64_of(key_.sign(file_, legacy)));
    ASSERT_TRUE(from_base64);
    EXPECT_TRUE(verify_minisign(public_key(), *from_base64, text_span(content_)));
  }
}

TEST_F(MinisignTest, ThePublicKeySettingMayBeTheFileItsBase64OrTheKeyLine) {
  const std::string file = key_.public_file();
  // The key is the file's second line, cut out between its first two newlines: with newlines at 10
  // and 20 this takes the 9 characters from 11 on.
  const std::string key_line =
      file.substr(file.find('\n') + 1, file.find('\n', file.find('\n') + 1) - file.find('\n') - 1);
  for (const std::string& setting : {key_.public_setting(), file, key_line}) {
    auto key = parse_minisign_public_key(setting);
    ASSERT_TRUE(key) << setting;
    EXPECT_EQ(key->key, public_key().key);
  }
  for (std::string_view bad : {"", "untrusted comment: x\n", "RWQ=", "not base64 at all"})
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
}

TEST_F(MinisignTest, TamperedBytesAForeignKeyAndAnEditedTrustedCommentAreRefused) {
  const std::string sig_text = key_.sign(file_);
  auto signature = *parse_minisign_signature(sig_text);

  std::string tampered = content_;
  // Flips a single bit, turning the "b" of "/bin" into "c", so the length stays the same and only
  // the content differs.
  tampered[3] ^= 1;
  EXPECT_FALSE(verify_minisign(public_key(), signature, text_span(tampered)));
  EXPECT_FALSE(verify_minisign(public_key(), signature, text_span(content_ + "\n")));

  MinisignKey other(dir_.path(), "other");
  auto foreign = verify_minisign(*parse_minisign_public_key(other.public_setting()), signature, text_span(content_));
  ASSERT_FALSE(foreign);
  // A different key id is reported with its own message, apart from a signature that does not
  // match.
  EXPECT_NE(foreign.error().find("another key"), std::string::npos) << foreign.error();

  // A key that claims the signer's key id still fails on the signature itself.
  MinisignPublicKey impostor = *parse_minisign_public_key(other.public_setting());
  impostor.key_id = public_key().key_id;
  EXPECT_FALSE(verify_minisign(impostor, signature, text_span(content_)));

  auto edited = parse_minisign_signature(with_line(sig_text, 2, "trusted comment: timestamp:1 file:other"));
  ASSERT_TRUE(edited);
  auto refused = verify_minisign(public_key(), *edited, text_span(content_));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("trusted comment"), std::string::npos) << refused.error();
}

TEST_F(MinisignTest, MalformedSignatureFilesAreRefusedWhenRead) {
  const std::string sig_text = key_.sign(file_);
  // Each entry spoils one part: an empty text, a lone first line, a signature too short, a missing
  // comment prefix, a bad last line, and a missing last line. For the last one, rfind starts
  // before the final newline, so "a\nb\n" would be cut to "a\n".
  for (const std::string& bad :
       {std::string(), std::string("untrusted comment: only\n"), with_line(sig_text, 1, "AAAA"),
        with_line(sig_text, 2, "comment: no prefix"), with_line(sig_text, 3, "!!"),
        sig_text.substr(0, sig_text.rfind('\n', sig_text.size() - 2) + 1)})
    EXPECT_FALSE(parse_minisign_signature(bad)) << bad;
}

}  // namespace
}  // namespace qs
