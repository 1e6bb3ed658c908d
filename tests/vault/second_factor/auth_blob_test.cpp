/*
 * Follows a TOTP secret from sealing to a file and back. Sealing binds it to a tail and a vault
 * id, writing serializes the blob and replaces the file through a temporary one, and reading
 * parses it for unsealing with the same tail and vault id. Parsing judges form alone, that is
 * magic, version and lengths, so a changed salt or ciphertext still parses and is caught at
 * unsealing. The tests keep these two kinds of damage apart.
 */
#include "vault/second_factor/auth_blob.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "crypto/random.hpp"
#include "vault/vault_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;
using test::TempDir;
using vault_test::names_in;
using vault_test::WriteFaultScope;

constexpr std::uint64_t kAuthVault = 7;
const std::vector<std::uint8_t> kSecret = test::known_bytes(20, 3);

// Owns the tail that span() only views, so the object must outlive every use of the span.
struct AuthTail {
  std::vector<std::uint8_t> bytes = test::known_bytes(32, 11);
  std::span<const std::uint8_t> span() const { return bytes; }
};

// Uses EXPECT because ASSERT cannot return from a function with a result. On failure the test is
// marked failed and goes on with an empty blob.
AuthBlob sealed(const AuthTail& tail = {}, bool replicate_all = true) {
  auto blob = seal_totp_secret(kSecret, tail.span(), kAuthVault, replicate_all);
  EXPECT_TRUE(blob) << (blob ? "" : blob.error());
  return blob ? std::move(*blob) : AuthBlob{};
}

class AuthBlobFile : public ::testing::Test {
 protected:
  // The written file with one byte changed.
  std::vector<std::uint8_t> written_with(std::size_t at, std::uint8_t value) {
    // Each call writes a newly sealed file first, so changes from an earlier call do not add up.
    EXPECT_TRUE(write_auth_blob(sealed(), path));
    auto bytes = slurp(path);
    bytes[at] = value;
    spit(path, bytes);
    return bytes;
  }

  TempDir dir;
  // None of these folders exist yet. The member dir must stay declared above path, which is built
  // from it.
  fs::path path = dir / "orvune/vault-0000000000000007/sys/blob.dat";
};

TEST_F(AuthBlobFile, SealedSecretRoundTripsThroughTheFile) {
  const AuthTail tail;
  const AuthBlob blob = sealed(tail, false);
  EXPECT_EQ(blob.version, 2);
  EXPECT_TRUE(blob.requires_totp);
  EXPECT_FALSE(blob.replicate_all);
  EXPECT_EQ(blob.skew, 1);
  EXPECT_EQ(blob.created_unix, blob.updated_unix);
  EXPECT_GT(blob.created_unix, 1'600'000'000u);
  // The 20 bytes of the secret and a 16-byte tag.
  EXPECT_EQ(blob.ciphertext.size(), 36u);

  ASSERT_TRUE(write_auth_blob(blob, path));  // the folders are made on the way
  const auto bytes = slurp(path);
  // 84 bytes stand before the ciphertext, and 84 + 36 = 120.
  ASSERT_EQ(bytes.size(), 120u);
  // The length is given because the NUL is the fourth byte of the magic.
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), std::string("AV2\0", 4));
  EXPECT_EQ(bytes[4], 2);
  EXPECT_EQ(bytes[5], 0x01);  // requires_totp, not replicate_all
  EXPECT_EQ(bytes[22], 1);
  // The ciphertext length takes two bytes with the low one first: 36 + 0 * 256.
  EXPECT_EQ(bytes[82], 36);
  EXPECT_EQ(bytes[83], 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"blob.dat"});

  auto back = read_auth_blob(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, blob);
  auto secret = unseal_totp_secret(*back, tail.span(), kAuthVault);
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_EQ(std::vector<std::uint8_t>(secret->span().begin(), secret->span().end()), kSecret);

  // Two seals of one secret share nothing but the secret.
  const AuthBlob again = sealed(tail);
  EXPECT_NE(again.salt, blob.salt);
  EXPECT_NE(again.nonce, blob.nonce);
  EXPECT_TRUE(again.replicate_all);
  // An empty secret is refused rather than sealed.
  EXPECT_FALSE(seal_totp_secret({}, tail.span(), kAuthVault, true));
}

TEST_F(AuthBlobFile, FlagsReadFromTheirTwoBitsAlone) {
  written_with(5, 3);
  auto both = read_auth_blob(path);
  ASSERT_TRUE(both) << both.error();
  EXPECT_TRUE(both->requires_totp && both->replicate_all);
  // Only the top bit is set. It has no meaning here and must be neither refused nor taken for a
  // flag.
  written_with(5, 0x80);
  auto neither = read_auth_blob(path);
  ASSERT_TRUE(neither) << neither.error();
  EXPECT_FALSE(neither->requires_totp || neither->replicate_all);
  // Trailing bytes are ignored.
  auto bytes = slurp(path);
  bytes.resize(bytes.size() + 5, 0xEE);
  spit(path, bytes);
  EXPECT_TRUE(read_auth_blob(path));
}

TEST_F(AuthBlobFile, AlteredFieldsFailToUnseal) {
  const AuthTail tail;
  const AuthBlob blob = sealed(tail);
  constexpr std::string_view kTampered = "aead decrypt failed (wrong key or tampered)";
  // These are the first and last bytes of the salt (26 to 57) and the nonce (58 to 81), then the
  // first byte of the ciphertext and the last of the tag. Bytes 82 and 83 are left out because
  // they hold the length, which parsing itself would object to.
  for (std::size_t at : {26u, 57u, 58u, 81u, 84u, 119u}) {  // salt, nonce, ciphertext, tag
    AuthBlob changed = blob;
    auto bytes = serialize_auth_blob(changed);
    ASSERT_TRUE(bytes);
    (*bytes)[at] ^= 0x01;
    auto parsed = parse_auth_blob(*bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    auto opened = unseal_totp_secret(*parsed, tail.span(), kAuthVault);
    ASSERT_FALSE(opened) << at;
    EXPECT_EQ(opened.error(), kTampered) << at;
  }
  // The vault id is part of what was sealed, so the right tail with another id fails just like
  // altered bytes.
  EXPECT_EQ(unseal_totp_secret(blob, tail.span(), kAuthVault + 1).error(), kTampered);
  AuthTail other;
  other.bytes[31] ^= 0x80;
  EXPECT_EQ(unseal_totp_secret(blob, other.span(), kAuthVault).error(), kTampered);
  AuthBlob v3 = blob;
  v3.version = 3;
  EXPECT_EQ(unseal_totp_secret(v3, tail.span(), kAuthVault).error(), "unsupported auth blob version");
  EXPECT_EQ(serialize_auth_blob(v3).error(), "unsupported auth blob version");
  AuthBlob long_one = blob;
  // One more than two length bytes can hold; cut to 16 bits it would read as 0. The refusal comes
  // before anything is written, so the path must still not exist.
  long_one.ciphertext.resize(65536);
  EXPECT_EQ(write_auth_blob(long_one, path).error(), "ciphertext too long");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(AuthBlobFile, DamagedFilesAreRefusedInOrder) {
  ASSERT_TRUE(write_auth_blob(sealed(), path));
  const auto good = slurp(path);
  // Changes a copy, so each case carries a single kind of damage.
  auto with = [&](auto change) {
    auto b = good;
    change(b);
    return b;
  };
  // 83 bytes is one short of the fixed part. Truncation is measured against the length field:
  // dropping the last byte leaves 35 of 36, and setting byte 82 to 37 asks for one byte more than
  // the file has.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  } cases[] = {
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 83), "auth blob too short"},
      {with([](auto& b) { b[3] = '2'; }), "invalid auth blob magic"},
      {with([](auto& b) { b.resize(20); }), "auth blob too short"},
      {with([](auto& b) { b[4] = 1; }), "unsupported auth blob version"},
      {with([](auto& b) { b.pop_back(); }), "auth blob truncated (ciphertext)"},
      {with([](auto& b) { b[82] = 37; }), "auth blob truncated (ciphertext)"},
  };
  for (const auto& c : cases) {
    spit(path, c.bytes);
    auto r = read_auth_blob(path);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  fs::remove(path);
  EXPECT_EQ(read_auth_blob(path).error(), "read '" + path.string() + "': " + errno_text(ENOENT));
}

TEST_F(AuthBlobFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const AuthBlob first = sealed();
  ASSERT_TRUE(write_auth_blob(first, path));
  const auto before = slurp(path);
  for (WriteStep step : {WriteStep::TmpWrite, WriteStep::TmpFlush, WriteStep::TmpRename}) {
    WriteFaultScope faults({step});
    // A new seal has its own salt and nonce, so its bytes differ from the first file. Equality
    // with the earlier content therefore proves that the old file stayed.
    auto w = write_auth_blob(sealed(), path);
    ASSERT_FALSE(w);
    // A failed flush is worded as a failed write, and only the rename has a message of its own.
    // The end of the temporary name is left open, so the other message is compared by prefix.
    if (step == WriteStep::TmpRename)
      EXPECT_EQ(w.error(), "rename tmp -> '" + path.string() + "': " + errno_text(EIO));
    else
      EXPECT_EQ(w.error().rfind("write tmp '" + path.parent_path().string() + "/.tmp.authblob-", 0), 0u) << w.error();
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"blob.dat"});
  }
  // A link at the target is replaced, never followed.
  const fs::path elsewhere = dir / "elsewhere.dat";
  spit(elsewhere, std::vector<std::uint8_t>{1, 2, 3});
  fs::remove(path);
  // Opening the path for writing would follow the link and overwrite the other file, while a
  // rename onto it replaces the link itself.
  fs::create_symlink(elsewhere, path);
  ASSERT_TRUE(write_auth_blob(first, path));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(slurp(elsewhere), (std::vector<std::uint8_t>{1, 2, 3}));
  // A folder that cannot be made.
  spit(dir / "file", std::vector<std::uint8_t>{1});
  // The parent is a regular file, hence ENOTDIR.
  EXPECT_EQ(write_auth_blob(first, dir / "file/sys/x.dat").error(),
            "create dir '" + (dir / "file/sys").string() + "': " + errno_text(ENOTDIR));
}

TEST(AuthBlobName, HmacOfTheVaultIdUnderTheTail) {
  const AuthTail tail;
  const std::string name = auth_blob_file_name(tail.span(), kAuthVault);
  ASSERT_EQ(name.size(), 36u);
  EXPECT_EQ(name.substr(32), ".dat");
  // The first character outside lower-case hex is the dot at 32, so the name is 32 digits and the
  // suffix.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u);
  // The same tail and vault id must give the same name again, or a file written earlier could not
  // be found.
  EXPECT_EQ(auth_blob_file_name(tail.span(), kAuthVault), name);
  EXPECT_NE(auth_blob_file_name(tail.span(), kAuthVault + 1), name);
  AuthTail other;
  other.bytes[0] ^= 1;
  EXPECT_NE(auth_blob_file_name(other.span(), kAuthVault), name);
  EXPECT_EQ(vault_sys_dir("/srv/loc", kAuthVault), fs::path("/srv/loc/orvune/vault-0000000000000007/sys"));
}

// The stored byte is capped at 1 when used, so 2 and 255 both give 1 and a large value in a file
// cannot widen the window, while 0 stays 0.
TEST(AuthBlobSkew, NeverMoreThanOneStep) {
  AuthBlob blob;
  for (auto [stored, used] : {std::pair{0, 0}, {1, 1}, {2, 1}, {255, 1}}) {
    blob.skew = static_cast<std::uint8_t>(stored);
    EXPECT_EQ(verification_skew(blob), used) << stored;
  }
}

}  // namespace
}  // namespace qs
