/*
 * Exercises encrypted key pads on real files: writing one, making sure one exists (created, kept,
 * converted from a plain pad or refused), and the helpers that swap files and name temporaries.
 * The tests that need pad keys open a FekStoreScope first, which gives them a store whose failures
 * and store count they can control. Results are judged from outside: by the raw bytes, the names
 * left in the folder, and the logical view through a fresh reader. That view is a 128-byte header
 * followed by the pad in the clear, whatever the file holds on disk.
 */
#include "key_pad/encrypted_pad.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "key_pad/pad_fixture.hpp"
#include "key_pad/pad_reader.hpp"
#include "key_pad/secure_delete.hpp"
#include "support/file_helpers.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

using test::mode_of;

using test::names_in;

namespace fs = std::filesystem;
using test::FekStoreScope;
using test::known_bytes;
using test::slurp;
using test::spit;
using test::test_header;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The whole logical view through a fresh reader.
std::vector<std::uint8_t> read_logical(const fs::path& path) {
  auto r = open_pad_file(path, test::pad_keys());
  EXPECT_TRUE(r) << r.error().text;
  // The EXPECT above does not stop the function, so a failed open returns here; the empty result
  // then fails the caller's size check.
  if (!r) return {};
  std::vector<std::uint8_t> out(r->logical_len());
  EXPECT_TRUE(r->read_exact(out));
  return out;
}

// Passes on only the identity fields and the length. What `h` says about encryption plays no part.
std::expected<void, std::string> ensure(const fs::path& path, const KeyHeader& h) {
  return ensure_encrypted_pad(test::pad_keys(), path, h.role, h.key_uid, h.key_name, h.dongle_name, h.key_len);
}

TEST(WriteEncryptedPad, Failures) {
  FekStoreScope scope;
  test::TempDir dir;
  const std::vector<std::uint8_t> fek(32, 1);
  const NoncePrefix nonce{};
  const auto pad = known_bytes(3000);

  // A chunk size of 0 is refused before the file is created, as the missing a.dat shows.
  auto r = write_encrypted_pad(dir / "a.dat", test_header(3000), nonce, 0, fek, test::source_over(pad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "chunk_size must be > 0");
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_FALSE(fs::exists(dir / "a.dat"));

  // A short source; the partly written file stays.
  r = write_encrypted_pad(dir / "b.dat", test_header(3001), nonce, 1000, fek, test::source_over(pad));
  // The header promises 3001 bytes and the source has 3000: three chunks of 1000 are filled, and
  // the fourth finds its single byte missing.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "failed to fill whole buffer");
  EXPECT_TRUE(fs::exists(dir / "b.dat"));
  EXPECT_EQ(mode_of(dir / "b.dat"), 0600u);

  // Never over an existing file or through a link.
  r = write_encrypted_pad(dir / "b.dat", test_header(3000), nonce, 1000, fek, test::source_over(pad));
  ASSERT_FALSE(r);
  // The file in the way is the partial b.dat of the failed call above, so the order of these steps
  // matters. A caller has to remove such a leftover before it tries again.
  EXPECT_EQ(r.error().text, "File exists");
  fs::create_symlink(dir / "elsewhere.dat", dir / "link.dat");
  // The link points at nothing yet, so an open that followed it would create elsewhere.dat.
  EXPECT_FALSE(write_encrypted_pad(dir / "link.dat", test_header(3000), nonce, 1000, fek, test::source_over(pad)));
  EXPECT_FALSE(fs::exists(dir / "elsewhere.dat"));
}

TEST(EnsureEncryptedPad, CreatesFromNothingAndKeepsItOnTheSecondCall) {
  FekStoreScope scope;
  test::TempDir dir;
  const KeyHeader want = test_header(2 * kMiB + 100, kRoleSlave);  // three chunks, the last one short
  // Neither "a" nor "b" exists: the call has to make the folders as well.
  const fs::path path = dir / "a" / "b" / "k.dat";
  auto made = ensure(path, want);
  ASSERT_TRUE(made) << made.error();

  EXPECT_EQ(fs::file_size(path), encrypted_pad_len(want.key_len, kPadChunkSize).value());
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"k.dat"});
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(load_pad_fek(test::pad_keys(), want.key_uid));

  // Two independent readers see the same logical bytes, behind the header asked for.
  const auto logical = read_logical(path);
  ASSERT_EQ(logical.size(), 128 + want.key_len);
  EXPECT_EQ(read_logical(path), logical);
  auto header = parse_key_header(std::span(logical).first(128));
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->is_encrypted());
  EXPECT_EQ(header->chunk_size(), kPadChunkSize);
  EXPECT_EQ(header->role, kRoleSlave);
  EXPECT_EQ(header->key_uid, want.key_uid);
  EXPECT_EQ(header->key_name, want.key_name);
  EXPECT_EQ(header->dongle_name, want.dongle_name);
  // Fails only if all 2,097,252 pad bytes are zero, which would mean that the pad was never
  // filled.
  EXPECT_NE(std::count(logical.begin() + 128, logical.end(), 0), static_cast<std::ptrdiff_t>(want.key_len));

  const auto bytes = slurp(path);
  const std::size_t stores = scope.store().store_count();
  ASSERT_TRUE(ensure(path, want));
  EXPECT_EQ(slurp(path), bytes);
  // No further store may happen on the second call: a new key under this uid would make the kept
  // file unreadable.
  EXPECT_EQ(scope.store().store_count(), stores);

  // The same call with other identity fields.
  KeyHeader other = want;
  // In these messages "expected" is what the caller asks for and "got" is what the file holds:
  // MASTER (1) is asked of a SLAVE pad (2).
  other.role = kRoleMaster;
  EXPECT_EQ(ensure(path, other).error(), "key role mismatch: expected=1 got=2");
  other = want;
  other.key_len += 1;
  EXPECT_EQ(ensure(path, other).error(),
            fmt::format("key_len mismatch: expected={} got={}", other.key_len, want.key_len));
  other = want;
  other.key_uid[0] ^= 1;
  EXPECT_EQ(ensure(path, other).error(), "key_uid mismatch");
  // None of the three refusals may have rewritten the pad.
  EXPECT_EQ(slurp(path), bytes);
}

TEST(EnsureEncryptedPad, EmptyPad) {
  FekStoreScope scope;
  test::TempDir dir;
  ASSERT_TRUE(ensure(dir / "k.dat", test_header(0)));
  // With no pad bytes there are no chunks and nothing is added for them, so the file is the header
  // alone.
  EXPECT_EQ(fs::file_size(dir / "k.dat"), 128u);
  EXPECT_EQ(read_logical(dir / "k.dat").size(), 128u);
}

TEST(EnsureEncryptedPad, ConvertsPlainPadAndSecurelyDeletesIt) {
  FekStoreScope scope;
  test::TempDir dir;
  const fs::path path = dir / ".DEMO0001.dat";
  const auto pad = known_bytes(kMiB + 777);
  // Trailing bytes beyond the logical end are not carried over.
  const auto plain = test::write_test_plain_pad(path, test_header(0), pad, 33);
  std::vector<fs::path> overwritten;
  secure_delete_testing::set_after_overwrite_hook([&](const fs::path& p) { overwritten.push_back(p); });
  auto converted = ensure(path, test_header(pad.size()));
  // The hook is global and refers to the local `overwritten`. It is taken out before the next
  // ASSERT, which could leave the test and let a later deletion call it with a dead reference.
  secure_delete_testing::set_after_overwrite_hook(nullptr);
  ASSERT_TRUE(converted) << converted.error();

  const auto logical = read_logical(path);
  // Both are 1,049,481 bytes: 128 of header and 1,049,353 of pad. The 33 trailing bytes are in
  // neither.
  ASSERT_EQ(logical.size(), plain.size());
  // Identical but for the encryption block and the checksum.
  EXPECT_TRUE(std::equal(logical.begin(), logical.begin() + 48, plain.begin()));
  // Header bytes 48 to 127 are left out of both comparisons; from 128 on, the decrypted pad must
  // equal the plain one byte for byte.
  EXPECT_TRUE(std::equal(logical.begin() + 128, logical.end(), plain.begin() + 128));
  EXPECT_TRUE(parse_key_header(std::span(logical).first(128))->is_encrypted());
  EXPECT_EQ(fs::file_size(path), encrypted_pad_len(pad.size(), kPadChunkSize).value());
  EXPECT_EQ(mode_of(path), 0600u);

  // The plain file was moved aside and overwritten before it went: no backup
  // and no temporary is left.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".DEMO0001.dat"});
  // Exactly one file is overwritten, and under its backup name: ".dat" has given way to ".bak" and
  // digits. The new pad at `path` is never passed to the deletion.
  ASSERT_EQ(overwritten.size(), 1u);
  EXPECT_TRUE(std::regex_match(overwritten[0].filename().string(), std::regex(R"(\.DEMO0001\.bak[0-9]+)")))
      << overwritten[0];

  // Converted once: the next call finds the encrypted pad and keeps it.
  const auto bytes = slurp(path);
  ASSERT_TRUE(ensure(path, test_header(pad.size())));
  EXPECT_EQ(slurp(path), bytes);
}

TEST(EnsureEncryptedPad, PlainPadFaults) {
  FekStoreScope scope;
  test::TempDir dir;
  const fs::path path = dir / "k.dat";
  auto plain = test::write_test_plain_pad(path, test_header(0), known_bytes(5000));
  // Leaves 5127 bytes where the header and a pad of 5000 need 5128.
  plain.pop_back();
  spit(path, plain);
  EXPECT_EQ(ensure(path, test_header(5000)).error(), "key file is truncated");

  plain[0] = 'X';
  spit(path, plain);
  // The file is still one byte short, yet the bad magic is what gets reported: the header is
  // parsed before the length is compared.
  EXPECT_EQ(ensure(path, test_header(5000)).error(), "read key header '" + path.string() + "': BadMagic(\"OTPK\")");
  EXPECT_EQ(slurp(path), plain);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"k.dat"});
}

TEST(EnsureEncryptedPad, MissingKeyIsReportedAndNoNewKeyMade) {
  FekStoreScope scope;
  test::TempDir dir;
  const fs::path path = dir / "k.dat";
  const KeyHeader h = test_header(5000);
  ASSERT_TRUE(ensure(path, h));
  // Takes away the key but leaves the pad, as when the file is carried to a machine that has never
  // held its key.
  ASSERT_TRUE(delete_pad_fek(test::pad_keys(), h.key_uid));
  EXPECT_EQ(open_pad_file(path, test::pad_keys()).error().text, "FEK_MISSING_FOR_THIS_MACHINE: fek not found");

  const auto bytes = slurp(path);
  const std::size_t stores = scope.store().store_count();
  EXPECT_EQ(ensure(path, h).error(),
            "open encrypted pad '" + path.string() + "': FEK_MISSING_FOR_THIS_MACHINE: fek not found");
  // A fresh key could not open the existing chunks and would only hide the loss, so nothing is
  // stored and the next load still finds no key.
  EXPECT_EQ(scope.store().store_count(), stores);
  EXPECT_EQ(load_pad_fek(test::pad_keys(), h.key_uid).error(), "fek not found");
  EXPECT_EQ(slurp(path), bytes);
}

// A store that can't answer for a moment leaves both the key and the file alone.
TEST(EnsureEncryptedPad, UnavailableStoreChangesNothing) {
  FekStoreScope scope;
  test::TempDir dir;
  const KeyHeader h = test_header(3000);
  const fs::path path = dir / "k.dat";
  const auto plain = test::write_test_plain_pad(path, h, known_bytes(3000));
  // Puts a key in place before the fault and keeps its value, so that the check below can tell an
  // untouched key from a replaced one.
  auto key = store_pad_fek(test::pad_keys(), h.key_uid);
  ASSERT_TRUE(key);

  // Only the next load fails. The load that checks the key further down gets through again.
  scope.store().fail_next(SecretStoreErrorKind::Unavailable, 1, SecretStoreOp::Load);
  auto r = ensure(path, h);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("secret store read failed: ")) << r.error();
  EXPECT_EQ(slurp(path), plain);
  EXPECT_TRUE(load_pad_fek(test::pad_keys(), h.key_uid).value() == *key);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"k.dat"});

  scope.store().fail_next(SecretStoreErrorKind::Unavailable, 1, SecretStoreOp::Load);
  // The same fault with no file at the path: if the key can't be read, no pad may be created and
  // no temporary may stay.
  EXPECT_FALSE(ensure(dir / "new.dat", h));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"k.dat"});
}

TEST(EnsureEncryptedPad, MetadataErrorOtherThanNotFoundCreatesNothing) {
  FekStoreScope scope;
  test::TempDir dir;
  const fs::path loop = dir / "loop.dat";
  fs::create_symlink(loop.filename(), loop);  // stat: too many levels of links
  auto r = ensure(loop, test_header(3000));
  ASSERT_FALSE(r);
  // This error does not mean that the file is absent. Taking it so would start a new pad, and the
  // store count of 0 shows that no key was made either.
  EXPECT_EQ(r.error(), "stat key file '" + loop.string() + "': Too many levels of symbolic links");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"loop.dat"});
  EXPECT_TRUE(fs::is_symlink(loop));
  EXPECT_EQ(scope.store().store_count(), 0u);

  spit(dir / "file", known_bytes(4));
  // The parent of this path is a plain file, so the failure comes from making the folder and not
  // from the stat of the key file.
  r = ensure(dir / "file" / "k.dat", test_header(3000));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("create key dir '" + (dir / "file").string() + "': ")) << r.error();
}

TEST(ReplaceWithBackup, Moves) {
  test::TempDir dir;
  const auto target = dir / "k.dat";
  spit(dir / "t1", known_bytes(10, 1));
  ASSERT_TRUE(replace_with_backup(dir / "t1", target));  // absent target
  EXPECT_EQ(slurp(target), known_bytes(10, 1));

  spit(dir / "t2", known_bytes(10, 2));
  ASSERT_TRUE(replace_with_backup(dir / "t2", target));  // present: moved aside, then removed
  EXPECT_EQ(slurp(target), known_bytes(10, 2));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"k.dat"});

  // The final rename fails: the old target is put back.
  auto r = replace_with_backup(dir / "missing", target);
  ASSERT_FALSE(r);
  // The caller gets the error of the failed rename, although the old target was successfully moved
  // back after it.
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(slurp(target), known_bytes(10, 2));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"k.dat"});

  // The target's metadata can't be read (a path under a file): nothing moves.
  spit(dir / "t3", known_bytes(10, 3));
  r = replace_with_backup(dir / "t3", dir / "k.dat" / "x");
  ASSERT_FALSE(r);
  // Only a target that is truly absent may be skipped when moving aside; "Not a directory" is an
  // error and stops the call before the first rename.
  EXPECT_EQ(r.error().text, "Not a directory");
  EXPECT_EQ(slurp(dir / "t3"), known_bytes(10, 3));
  EXPECT_EQ(slurp(target), known_bytes(10, 2));
}

TEST(PadTempPath, Names) {
  const std::regex hex8(R"(\.tmp\.pad\.k\.dat\.[0-9a-f]{8}\.part)");
  const auto t = pad_temp_path("/x/y/k.dat", "pad");
  // The temporary sits in the target's own folder, so the final rename stays within one file
  // system.
  EXPECT_EQ(t.parent_path(), fs::path("/x/y"));
  EXPECT_TRUE(std::regex_match(t.filename().string(), hex8)) << t;
  // Two calls for one target must give different names, or two writers could share a temporary.
  EXPECT_NE(pad_temp_path("/x/y/k.dat", "pad"), pad_temp_path("/x/y/k.dat", "pad"));

  const auto bare = pad_temp_path("k.dat", "padmig");
  // A bare file name has no folder, and none is put in front: the result stays relative to the
  // working directory.
  EXPECT_TRUE(bare.parent_path().empty());
  EXPECT_TRUE(std::regex_match(bare.string(), std::regex(R"(\.tmp\.padmig\.k\.dat\.[0-9a-f]{8}\.part)"))) << bare;
  // The bytes ff fe are not valid UTF-8, so the name is replaced by "pad". The first "pad" in the
  // result is the tag and the second stands for the name; an empty path is treated alike.
  EXPECT_TRUE(std::regex_match(pad_temp_path("/x/\xff\xfe", "pad").filename().string(),
                               std::regex(R"(\.tmp\.pad\.pad\.[0-9a-f]{8}\.part)")));
  EXPECT_TRUE(std::regex_match(pad_temp_path("", "pad").string(), std::regex(R"(\.tmp\.pad\.pad\.[0-9a-f]{8}\.part)")));
}

}  // namespace
}  // namespace qs
